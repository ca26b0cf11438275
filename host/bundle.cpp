// Bundles: where a host finds one, where its binary sits, and loading it.
#include "bundle.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>

#include <filesystem>
#include <sstream>

#include "openfx/names.h"

namespace tovrel::host {

namespace {

constexpr char kBundleName[] = "Tovrel.ofx.bundle";
constexpr char kBundleSuffix[] = ".ofx.bundle";
#if defined(_WIN32)
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

bool isFolder(const std::string &path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

// ------------------------------------------------------------- finding

std::string findBundle(const std::string &given, const char *pluginPath,
                       const std::string &built, const std::string &standard) {
  const auto inside = [](const std::string &folder) {
    return folder + (folder.empty() || folder.back() == '/' ? "" : "/") +
           kBundleName;
  };
  if (!given.empty()) {
    if (isFolder(given + "/Contents"))
      return given;
    if (isFolder(inside(given)))
      return inside(given);
    throw LoadError("no " + std::string(kBundleName) + " at '" + given + "'");
  }
  if (pluginPath && *pluginPath) {
    std::stringstream folders(pluginPath);
    std::string folder;
    while (std::getline(folders, folder, kPathSeparator))
      if (!folder.empty() && isFolder(inside(folder)))
        return inside(folder);
  }
  if (!built.empty() && isFolder(built))
    return built;
  if (!standard.empty() && isFolder(inside(standard)))
    return inside(standard);
  std::string looked;
  if (!built.empty())
    looked += "not in this build, '" + built + "'";
  if (!standard.empty())
    looked += (looked.empty() ? "not in '" : ", nor in '") + standard + "'";
  throw LoadError(std::string("cannot find ") + kBundleName +
                  ": give its place, or list its folder in OFX_PLUGIN_PATH" +
                  (looked.empty() ? "" : " (" + looked + ")"));
}

BundlePlaces bundlePlaces(const std::string &builtTool,
                          const std::string &builtBundle,
                          const std::string &installedFromBin) {
  namespace fs = std::filesystem;
  std::error_code unknown;
#if defined(__linux__)
  const fs::path running = fs::read_symlink("/proc/self/exe", unknown);
#else
  const fs::path running;
  unknown = std::make_error_code(std::errc::function_not_supported);
#endif
  std::error_code absent;  // a removed build tree: the tool is installed
  if (unknown || fs::equivalent(running, builtTool, absent))
    return {builtBundle, ""};
  if (installedFromBin.empty())
    return {"", ""};
  const fs::path installed = installedFromBin;
  if (installed.is_absolute())
    return {"", installed.string()};
  return {"", (running.parent_path() / installed).lexically_normal().string()};
}

std::string binaryPath(const std::string &bundle) {
#if defined(_WIN32)
  static const char slashes[] = "/\\";
#else
  static const char slashes[] = "/";
#endif
  std::string dir = bundle;
  while (dir.size() > 1 && std::strchr(slashes, dir.back()))
    dir.pop_back();
  const std::size_t slash = dir.find_last_of(slashes);
  const std::string base =
      slash == std::string::npos ? dir : dir.substr(slash + 1);
  static const std::string suffix = kBundleSuffix;
  if (base.size() <= suffix.size() ||
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw LoadError("not an OpenFX bundle: " + bundle +
                    " (the folder name must end in " + suffix + ")");
  const std::string name = base.substr(0, base.size() - suffix.size());
#if defined(__APPLE__)
  const char *arch = "MacOS";
#elif defined(_WIN32)
  const char *arch = "Win64";
#else
  const char *arch = "Linux-x86-64";
#endif
  return dir + "/Contents/" + arch + "/" + name + ".ofx";
}

// -------------------------------------------------------------- the loader

#if defined(_WIN32)

namespace {

std::string utf8(const wchar_t *text) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1)
    return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr,
                      nullptr);
  result.resize(static_cast<std::size_t>(size) - 1);
  return result;
}

std::string systemMessage(DWORD code) {
  wchar_t *text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string message = length ? utf8(text) : std::string();
  if (text)
    LocalFree(text);
  while (!message.empty() && std::strchr("\r\n. ", message.back()))
    message.pop_back();
  return (message.empty() ? "error" : message) + " (" + std::to_string(code) +
         ")";
}

// The path in UTF-16 with backslashes, as LoadLibraryW wants it.
std::wstring loaderPath(const std::string &path) {
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                          static_cast<int>(path.size()), nullptr, 0);
  if (size <= 0)
    throw LoadError("the path is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                      static_cast<int>(path.size()), wide.data(), size);
  for (wchar_t &c : wide)
    if (c == L'/')
      c = L'\\';
  return wide;
}

}  // namespace

Module::Module(const std::string &path) {
  const std::wstring wide = loaderPath(path);
  // A library the module needs that is missing fails the call instead of
  // opening a dialog box.
  DWORD previous = 0;
  const bool quiet =
      SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX,
                         &previous) != 0;
  HMODULE module = LoadLibraryW(wide.c_str());
  const DWORD error = GetLastError();
  if (quiet)
    SetThreadErrorMode(previous, nullptr);
  if (!module)
    throw LoadError(systemMessage(error));
  handle_ = reinterpret_cast<void *>(module);
}

Module::~Module() {
  FreeLibrary(static_cast<HMODULE>(handle_));
}

void *Module::symbol(const char *name) const {
  return reinterpret_cast<void *>(
      GetProcAddress(static_cast<HMODULE>(handle_), name));
}

#else

Module::Module(const std::string &path) {
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char *why = dlerror();
    throw LoadError(why ? why : "unknown loader error");
  }
}

Module::~Module() {
  dlclose(handle_);
}

void *Module::symbol(const char *name) const {
  return dlsym(handle_, name);
}

#endif

// ------------------------------------------------------------- loading

Bundle loadBundle(const std::string &bundle) {
  const std::string path = binaryPath(bundle);
  Bundle b;
  try {
    b.module = std::make_unique<Module>(path);
  } catch (const LoadError &e) {
    throw LoadError("cannot load bundle " + bundle + ": " + e.what());
  }
  // The module closes again when b leaves on a throw.
  const auto fail = [&](const std::string &why) {
    throw LoadError(path + ": " + why);
  };
  void *count = b.module->symbol("OfxGetNumberOfPlugins");
  void *get = b.module->symbol("OfxGetPlugin");
  if (!count || !get)
    fail("does not export OfxGetNumberOfPlugins and OfxGetPlugin");
  b.numberOfPlugins = reinterpret_cast<int (*)()>(count);
  b.getPlugin = reinterpret_cast<OfxPlugin *(*)(int)>(get);
  if (b.numberOfPlugins() < 1)
    fail("holds no plug-in");
  b.plugin = b.getPlugin(0);
  if (!b.plugin)
    fail("OfxGetPlugin(0) returned null");
  const std::string api = b.plugin->pluginApi ? b.plugin->pluginApi : "";
  if (api != kOfxImageEffectPluginApi ||
      b.plugin->apiVersion != kOfxImageEffectPluginApiVersion)
    fail("is not an image effect plug-in (API \"" + api + "\" version " +
         std::to_string(b.plugin->apiVersion) + ")");
  if (!b.plugin->setHost || !b.plugin->mainEntry)
    fail("the plug-in record lacks setHost or its main entry");
  return b;
}

}  // namespace tovrel::host
