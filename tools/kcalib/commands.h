// The tool's commands. Each adds its subcommand and options to the application and returns
// what runs it once the command line has been parsed.
#pragma once

#include <functional>

#include "tools/kcalib/cli.h"

struct kc_Command {
  CLI::App* app = nullptr;   // the subcommand
  std::function<int()> run;  // runs it after parsing; returns the exit status
};

kc_Command kfAddGridCommand(CLI::App& app);
kc_Command kfAddCheckerCommand(CLI::App& app);
// `render` with its own subcommands grid and checker: one kc_Command per plate kind.
std::vector<kc_Command> kfAddRenderCommands(CLI::App& app);
// `target` with its own subcommands grid and checker: printable targets.
std::vector<kc_Command> kfAddTargetCommands(CLI::App& app);
