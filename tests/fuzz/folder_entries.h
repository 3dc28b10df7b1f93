// The names in a folder, for fuzz targets that check what a run left there.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

inline std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}
