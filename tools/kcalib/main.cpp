// kcalib: the command-line tool (grid calibration, checkerboard extraction, plate rendering,
// printable targets).
//
// Exit status: 0 success; 1 the library reported a failure (with --json as a JSON error
// object on stdout); 2 bad usage, or an image or output file that cannot be used (one line
// on stderr).
#include <cstdio>
#include <new>
#include <string>

#include "toolkit/std/exception.h"
#include "tools/kcalib/commands.h"

#ifndef KCALIB_VERSION
#error "KCALIB_VERSION must be defined by the build"
#endif

namespace {

// The deepest subcommand given, for the hint after a usage error ("kcalib render grid").
std::string commandPath(const CLI::App& app) {
  std::string path = app.get_name();
  const CLI::App* at = &app;
  while (true) {
    const std::vector<const CLI::App*> subs =
        at->get_subcommands([](const CLI::App* s) { return s->parsed(); });
    if (subs.empty()) break;
    at = subs.front();
    path += " " + at->get_name();
  }
  return path;
}

int usage(const CLI::App& app, const std::string& message) {
  std::fprintf(stderr, "kcalib: %s (%s --help)\n", kfOneLine(message).c_str(), commandPath(app).c_str());
  return kcExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("kcalib " KCALIB_VERSION ": camera calibration from dot grids and checkerboards.", "kcalib");
  app.set_version_flag("--version", "kcalib " KCALIB_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Images: PNG, JPEG, BMP, PGM (colour is read as grey). Positions follow the pixel convention: pixel "
      "(i, j) "
      "covers [i, i+1) x [j, j+1), y grows downwards.\n"
      "Exit status: 0 success, 1 the library reported a failure, 2 bad usage or an unusable file.\n");
  std::vector<kc_Command> commands{kfAddGridCommand(app), kfAddCheckerCommand(app)};
  for (kc_Command& c : kfAddRenderCommands(app)) commands.push_back(std::move(c));
  for (kc_Command& c : kfAddTargetCommands(app)) commands.push_back(std::move(c));

  // A first word that names no command would otherwise be reported as a missing command.
  if (argc > 1 && argv[1][0] != '-' &&
      app.get_subcommands([&](const CLI::App* s) { return s->get_name() == argv[1]; }).empty())
    return usage(app,
                 std::string("unknown command '") + argv[1] + "'; the commands are grid, checker and render");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage(app, e.what());
  }

  try {
    for (const kc_Command& c : commands)
      if (c.app->parsed()) return c.run();
    return usage(app, "no command given");
  } catch (const kc_FileError& e) {
    std::fprintf(stderr, "kcalib: %s\n", kfOneLine(e.what()).c_str());
    return kcExitUsage;
  } catch (const kc_UsageError& e) {
    return usage(app, e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kcalib: out of memory\n");
    return kcExitFailure;
  } catch (const std::exception& e) {
    // Library calls report their own failures; this is anything else that went wrong.
    std::fprintf(stderr, "kcalib: %s: %s\n", kfExceptionName(e).c_str(), kfOneLine(e.what()).c_str());
    return kcExitFailure;
  }
}
