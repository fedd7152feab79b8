#pragma once
// Where the system keeps its files on a Linux desktop.

#include <string>

namespace platform {

// The user's home folder ($HOME, else the password database); empty when neither gives one.
std::string HomeDir();
// ${XDG_CONFIG_HOME:-~/.config}/varnok/ with its trailing separator; the folder need not exist.
std::string ConfigDir();
// ${XDG_DATA_HOME:-~/.local/share} without a trailing separator; empty when there is no home folder.
std::string DataHomeDir();
// The XDG documents folder ($XDG_DOCUMENTS_DIR, else the user-dirs.dirs entry); empty when unknown.
std::string DocumentsDir();
// ${XDG_RUNTIME_DIR}, else ConfigDir() without its separator.
std::string RuntimeDir();
// The folder of the running program, with its trailing separator.
std::string ExecutableDir();

// Appends "/" to a folder name that lacks one; an empty name stays empty.
std::string WithTrailingSeparator(std::string dir);
// True when `path` names an existing folder.
bool IsDirectory(const std::string& path);
// Makes `path` and every missing folder above it (mode 0700 for new ones); true when it exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace platform
