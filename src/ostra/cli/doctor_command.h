// `ostra doctor`: what this installation runs on, what is missing and the command that fixes
// each missing piece. It loads no model and opens no camera (ONNX Runtime and the GenICam
// plug-in are loaded to ask their versions; PyTorch is asked in a child interpreter).
// Runs on the main thread.
#pragma once

#include <CLI/CLI.hpp>

namespace ostra::cli {

// Registers `doctor` on `app`.
void add_doctor_command(CLI::App& app);

// Prints the diagnosis to standard output; returns 0 (a missing piece is a finding, not a failure).
int cmd_doctor();

}  // namespace ostra::cli
