// quintaro --editor-password FILE: sets (or, given an empty password,
// removes) the editor password in the loader.conf at FILE.
#pragma once

#include <string>

// Exit statuses: 0 done, 1 refused or failed, 64 a usage error.
int editor_password_main(int argc, char **argv);

// The stored form of password with a fresh random salt (see
// images/loader/core/password.h); empty when no randomness can be had.
std::string editor_password_form(const std::string &password, unsigned iterations);

// loader.conf's text with every editor-password line replaced by one line
// for form (none when form is empty), kept at the end.
std::string with_editor_password(const std::string &text, const std::string &form);
