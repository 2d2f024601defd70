// Removal of a whole directory tree (finished bulk jobs, purged data).
#pragma once

#include <string>

// Deletes every file of the directory (files being written under hidden names included) and,
// recursively, every subdirectory whose name does not begin with "."; then removes the
// directory itself. An empty path does nothing; failures are ignored (what cannot be removed
// stays). Blocks.
void DeleteDirectoryTree(const std::string& path);
