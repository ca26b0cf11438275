// tovrel-describe: loads an OpenFX plug-in bundle through our host, as an
// application would, and prints what the effect declares: its label,
// grouping, description, contexts and depths, its clips, and every setting
// with its type, label, parent, default, range and options.
//
// Usage: tovrel-describe [options] [bundle]
// Without a bundle it looks where hosts look: the folders of
// OFX_PLUGIN_PATH, then this build's own bundle. A folder that is not
// itself a bundle is searched for Tovrel.ofx.bundle.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ofx_host.h"

namespace {

namespace th = tovrel::host;

// Exit codes.
enum Exit {
  kExitOk = 0,       // described
  kExitUsage = 1,    // bad command line
  kExitLoad = 2,     // the bundle could not be loaded
  kExitRefused = 3,  // the plug-in refused Load, Describe or the context
};

struct Args {
  std::string bundle;  // empty: the default bundle
  std::string context = kOfxImageEffectContextFilter;
  bool help = false;
};

void usage(std::ostream &out) {
  out << "Usage: tovrel-describe [options] [bundle]\n"
         "Prints what an OpenFX plug-in bundle declares.\n"
         "  bundle            a Name.ofx.bundle folder, or a folder holding\n"
         "                    Tovrel.ofx.bundle (default: the first in\n"
         "                    OFX_PLUGIN_PATH's folders, else this build's)\n"
         "  --context NAME    the context to describe in (default\n"
         "                    OfxImageEffectContextFilter)\n"
         "  -h, --help        this text\n"
         "Exit codes: 0 described, 1 bad command line, 2 cannot load,\n"
         "3 the plug-in refused an action.\n";
}

// Parses argv; false (with a message) on a bad command line.
bool parse(int argc, char **argv, Args &args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      args.help = true;
    } else if (arg == "--context") {
      if (i + 1 >= argc) {
        std::cerr << "tovrel-describe: --context needs a name\n";
        return false;
      }
      args.context = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "tovrel-describe: unknown option " << arg << "\n";
      return false;
    } else if (args.bundle.empty()) {
      args.bundle = arg;
    } else {
      std::cerr << "tovrel-describe: only one bundle, please\n";
      return false;
    }
  }
  return true;
}

// A property's values, comma-separated, strings quoted.
std::string values(const th::PropertySet &props, const std::string &name) {
  std::ostringstream out;
  out.precision(12);
  const std::optional<th::PropType> type = props.type(name);
  if (!type)
    return "-";
  const int n = props.dimension(name);
  for (int i = 0; i < n; ++i) {
    if (i)
      out << ", ";
    switch (*type) {
      case th::PropType::String:
        out << '"' << props.getString(name, i) << '"';
        break;
      case th::PropType::Int:
        out << props.getInt(name, i);
        break;
      case th::PropType::Double:
        out << props.getDouble(name, i);
        break;
      case th::PropType::Pointer:
        out << props.getPointer(name, i);
        break;
    }
  }
  return out.str();
}

void line(const char *label, const th::PropertySet &props,
          const std::string &name) {
  std::cout << "  " << label << ": " << values(props, name) << "\n";
}

void describeEffect(th::Effect &fx) {
  const th::PropertySet &p = fx.properties();
  std::cout << "Effect\n";
  line("label", p, kOfxPropLabel);
  line("grouping", p, kOfxImageEffectPluginPropGrouping);
  line("description", p, kOfxPropPluginDescription);
  line("contexts", p, kOfxImageEffectPropSupportedContexts);
  line("pixel depths", p, kOfxImageEffectPropSupportedPixelDepths);
  line("tiles", p, kOfxImageEffectPropSupportsTiles);
  line("multi-resolution", p, kOfxImageEffectPropSupportsMultiResolution);
  line("temporal clip access", p, kOfxImageEffectPropTemporalClipAccess);
  line("host frame threading", p, kOfxImageEffectPluginPropHostFrameThreading);
  line("render thread safety", p, kOfxImageEffectPluginRenderThreadSafety);
}

void describeClips(th::Effect &fx) {
  std::cout << "\nClips (" << fx.context() << ")\n";
  for (th::Clip *clip : fx.clips()) {
    const th::PropertySet &p = clip->properties();
    std::cout << "  " << clip->name() << ": components "
              << values(p, kOfxImageEffectPropSupportedComponents) << "; tiles "
              << values(p, kOfxImageEffectPropSupportsTiles) << "; optional "
              << values(p, kOfxImageClipPropOptional) << "\n";
  }
}

void describeSettings(th::Effect &fx) {
  // Shown on the first line or by name below; the rest follow as they are.
  const std::vector<std::string> shown = {kOfxPropType,
                                          kOfxPropName,
                                          kOfxParamPropType,
                                          kOfxPropLabel,
                                          kOfxParamPropParent,
                                          kOfxParamPropDefault,
                                          kOfxParamPropMin,
                                          kOfxParamPropMax,
                                          kOfxParamPropDisplayMin,
                                          kOfxParamPropDisplayMax,
                                          kOfxParamPropChoiceOption,
                                          kOfxParamPropHint};
  std::cout << "\nSettings (" << fx.params().names().size()
            << ", in definition order)\n";
  for (th::Param *param : fx.params().params()) {
    const th::PropertySet &p = param->properties();
    std::string type = param->type();
    const std::string prefix = "OfxParamType";
    if (type.compare(0, prefix.size(), prefix) == 0)
      type = type.substr(prefix.size());
    std::cout << "  " << param->name() << " (" << type << ") "
              << values(p, kOfxPropLabel) << "\n";
    if (p.has(kOfxParamPropParent))
      line("  parent", p, kOfxParamPropParent);
    if (p.has(kOfxParamPropDefault))
      line("  default", p, kOfxParamPropDefault);
    if (p.has(kOfxParamPropMin) || p.has(kOfxParamPropMax))
      std::cout << "    range: " << values(p, kOfxParamPropMin) << " .. "
                << values(p, kOfxParamPropMax) << "\n";
    if (p.has(kOfxParamPropDisplayMin) || p.has(kOfxParamPropDisplayMax))
      std::cout << "    display range: " << values(p, kOfxParamPropDisplayMin)
                << " .. " << values(p, kOfxParamPropDisplayMax) << "\n";
    if (p.has(kOfxParamPropChoiceOption)) {
      const std::vector<std::string> options =
          p.getStrings(kOfxParamPropChoiceOption);
      for (std::size_t i = 0; i < options.size(); ++i)
        std::cout << "    option " << i << ": \"" << options[i] << "\"\n";
    }
    if (p.has(kOfxParamPropHint))
      line("  hint", p, kOfxParamPropHint);
    for (const std::string &name : p.names()) {
      bool known = false;
      for (const std::string &s : shown)
        known = known || s == name;
      if (!known)
        std::cout << "    " << name << ": " << values(p, name) << "\n";
    }
  }
}

int run(const Args &args) {
  th::Host host;
  std::string bundle;
  try {
    // Never installed: it runs from the build tree, or only finds what
    // OFX_PLUGIN_PATH or its argument names.
    const th::BundlePlaces places =
        th::bundlePlaces(TOVREL_BUILT_DESCRIBE, TOVREL_BUILD_BUNDLE, "");
    bundle = th::findBundle(args.bundle, std::getenv("OFX_PLUGIN_PATH"),
                            places.built, places.standard);
    host.open(bundle);
  } catch (const th::LoadError &e) {
    std::cerr << "tovrel-describe: " << e.what() << "\n";
    return kExitLoad;
  }
  const OfxPlugin &plugin = host.plugin();
  std::cout << "Bundle: " << bundle << "\n"
            << "Plug-in: "
            << (plugin.pluginIdentifier ? plugin.pluginIdentifier
                                        : "(no identifier)")
            << " version " << plugin.pluginVersionMajor << "."
            << plugin.pluginVersionMinor << "\n\n";
  OfxStatus status = host.load();
  if (status == kOfxStatOK)
    status = host.describe();
  if (status != kOfxStatOK) {
    std::cerr << "tovrel-describe: Load or Describe replied "
              << th::statusName(status) << "\n";
    return kExitRefused;
  }
  describeEffect(host.descriptor());
  status = host.describeInContext(args.context);
  if (status != kOfxStatOK) {
    std::cerr << "tovrel-describe: DescribeInContext(" << args.context
              << ") replied " << th::statusName(status);
    const auto message = host.descriptor(args.context).persistentMessage();
    if (message)
      std::cerr << ": " << message->text;
    std::cerr << "\n";
    return kExitRefused;
  }
  th::Effect &fx = host.descriptor(args.context);
  describeClips(fx);
  describeSettings(fx);
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    usage(std::cerr);
    return kExitUsage;
  }
  if (args.help) {
    usage(std::cout);
    return kExitOk;
  }
  try {
    return run(args);
  } catch (const std::exception &e) {
    std::cerr << "tovrel-describe: " << e.what() << "\n";
    return kExitRefused;
  }
}
