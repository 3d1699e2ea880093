// The subcommands of the quorvane tool. Each takes the arguments after its name and returns
// the process's exit status; failures are thrown as ToolError.
#pragma once

#include <span>

namespace quorvane::tool {

int render_command(std::span<char* const> args);
int explain_command(std::span<char* const> args);
int stream_command(std::span<char* const> args);
int info_command(std::span<char* const> args);
int atlas_command(std::span<char* const> args);

}  // namespace quorvane::tool
