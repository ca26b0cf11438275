// bundle.h: finding a plug-in bundle, the path of its binary, and loading
// that binary as a module.
//
// The loader is the one platform seam of the host library: Module opens a
// binary, looks up a symbol and closes it again; everything else here is
// paths and checks.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "openfx/core.h"

namespace tovrel::host {

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The bundle to load, in the order hosts look: given (a bundle, or a
// folder holding Tovrel.ofx.bundle) alone when not empty; else the first
// folder of pluginPath (OFX_PLUGIN_PATH's value, may be null) that holds
// one; else built (a bundle, this build's); else the one in standard (the
// system's OpenFX folder); an empty place is skipped. Throws LoadError
// naming the places looked at when none exists.
std::string findBundle(const std::string &given, const char *pluginPath,
                       const std::string &built, const std::string &standard);

// The last places findBundle looks at, after the user's own (a given
// bundle, OFX_PLUGIN_PATH), from where the running tool is: run from its
// build tree (builtTool names that binary), the build's bundle; installed,
// only the OpenFX folder installed with it, `installedFromBin` (relative to
// the tool's folder, so that a moved install still works, or absolute;
// empty for a tool that is never installed) — never a build tree that may
// hold another version. Where the running binary cannot be known, the
// tool counts as run from its build tree.
struct BundlePlaces {
  std::string built, standard;
};
BundlePlaces bundlePlaces(const std::string &builtTool,
                          const std::string &builtBundle,
                          const std::string &installedFromBin);

// The binary of "<dir>/Name.ofx.bundle" is
// "<dir>/Name.ofx.bundle/Contents/<arch>/Name.ofx" with arch Linux-x86-64,
// MacOS or Win64 (either slash on Windows). Throws LoadError for a folder
// not named *.ofx.bundle.
std::string binaryPath(const std::string &bundle);

// A loaded binary, closed when destroyed: dlopen, or LoadLibraryW with the
// path in UTF-16 (either slash) on Windows. Symbols resolve locally: the
// plug-in's symbols must not resolve anyone else's.
class Module {
 public:
  // Throws LoadError with the loader's text.
  explicit Module(const std::string &path);
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;
  void *symbol(const char *name) const;  // null when absent

 private:
  void *handle_;
};

// An opened bundle: its module and plug-in 0, checked to be an image
// effect with setHost and a main entry.
struct Bundle {
  std::unique_ptr<Module> module;
  int (*numberOfPlugins)() = nullptr;
  OfxPlugin *(*getPlugin)(int) = nullptr;
  OfxPlugin *plugin = nullptr;
};

// Opens the binary of bundle and finds OfxGetNumberOfPlugins, OfxGetPlugin
// and plug-in 0. Throws LoadError saying what is wrong.
Bundle loadBundle(const std::string &bundle);

}  // namespace tovrel::host
