// quorvane: the command-line face of the library. One program with subcommands; every
// failure ends as one line on standard error and a non-zero exit status.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "commands.h"
#include "quorvane/quorvane.h"
#include "tool_console.h"
#include "tool_error.h"

namespace {

// Dispatches the first argument to a subcommand and turns whatever that throws into one error line
// and an exit status. Help and version are answered here directly. Otherwise main looks the word
// up in a table and passes on the remaining arguments, and the subcommand's return value becomes
// the process's status.
constexpr const char* kHelp =
    R"(Usage: quorvane COMMAND [options]

Renders where a Haar cascade's weak classifiers fire as a heatmap.

Commands:
  render    PNG or JPEG images in, heatmap PNGs or JPEGs out
  stream    raw RGB24 frames on standard input, heatmap frames on standard output
  info      what a cascade file holds: window, stages, features, thresholds
  atlas     a cascade's features drawn stage by stage, or its weight map
  explain   why one box of an image was found or missed, stage by stage

Run "quorvane COMMAND --help" for a command's options.
  -h, --help     this text
  --version      the tool's and the library's version
)";

// Handlers receive only the arguments after their own name and return the exit status.
struct Command {
  std::string_view name;
  int (*run)(std::span<char* const>);
};

// A new subcommand needs a row here and, separately, a line in the help text, which is not built
// from this table.
constexpr Command kCommands[] = {{"render", &quorvane::tool::render_command},
                                 {"stream", &quorvane::tool::stream_command},
                                 {"info", &quorvane::tool::info_command},
                                 {"atlas", &quorvane::tool::atlas_command},
                                 {"explain", &quorvane::tool::explain_command}};

}  // namespace

int main(int argc, char** argv) {
  using quorvane::tool::ToolError;
  using quorvane::tool::UsageError;
  using quorvane::tool::error_line;
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  // Declared outside the try block so the handlers can read it. It grows to "quorvane render" once
  // that command is recognised, which makes a usage error point to that command's own help.
  std::string context = "quorvane";
  try {
    // Also covers an empty argument list, so args[1] below exists.
    if (args.size() < 2) throw UsageError("no command given");
    const std::string_view first = args[1];
    if (first == "-h" || first == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (first == "--version") {
      std::printf("quorvane %s (library %s)\n", QUORVANE_VERSION_STRING, quorvane_version());
      return 0;
    }
    for (const auto& c : kCommands) {
      if (c.name == first) {
        context += " " + std::string(first);
        return c.run(args.subspan(2));
      }
    }
    throw UsageError("unknown command \"" + std::string(first) + "\"");
  } catch (const UsageError& e) {
    error_line(context + ": " + e.what() + " (see \"" + context + " --help\")");
    return e.exit_code();
  } catch (const ToolError& e) {
    error_line(std::string("quorvane: ") + e.what());
    return e.exit_code();
  } catch (const std::bad_alloc&) {
    // This handler must precede the one for std::exception, its base class. The text is a literal,
    // with no string joined together while memory is short.
    error_line("quorvane: out of memory");
  } catch (const std::exception& e) {
    error_line(std::string("quorvane: ") + e.what());
  }
  // Reached only from the last two handlers, as the other paths return their own status.
  return quorvane::tool::kExitFailure;
}
