// Programs quintaro-efi and quintaro-status run (efibootmgr, sbsign,
// sbverify): found on PATH and run directly, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A program found on PATH (absolute entries only; the usual directories
// when PATH is unset), or none.
std::optional<std::string> find_tool(const char *name);

// Runs program with args (args[0] its name), no shell, with this process's
// standard streams. Its exit status, or -1.
int run_program(const std::string &program, const std::vector<std::string> &args);

// Runs program with args (args[0] its name), no shell, standard input from
// /dev/null; its standard output into *output when output is not null
// (its standard error then dropped), else both to standard error. Its exit
// status, or -1.
int run_tool(const std::string &program, const std::vector<std::string> &args, std::string *output);
