/*
 * Wipes and deletes the configuration folder in one pass. DeleteConfig checks that the root is a
 * directory, wipe_folder recurses through the sorted names of each folder, and remove_entry
 * handles every entry that is not a directory. std::filesystem::remove_all then takes the root and
 * its emptied subfolders. Every failed system call becomes a FatalError that carries the
 * operation, the path and the errno text, so the first failure stops the walk.
 */
#include "pad/removal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/log.h"

namespace mervo {

namespace {

[[noreturn]] void fail(std::string_view op, const std::string& path, int err) {
  throw FatalError(Error(std::string(op) + " " + path + ": " + std::strerror(err)));
}

// The names in `folder`, in ascending byte order.
std::vector<std::string> sorted_names(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) fail("open", folder, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is zeroed before each call and
  // read after the loop to tell the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) fail("read", folder, err);
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

void remove_entry(const std::string& path, const struct stat& info, WipeWriter& writer) {
  LOG_DEBUG("Currently processing file:", path);
  // Links and special files are only removed: their content is not in the folder.
  if (S_ISREG(info.st_mode)) {
    Status wiped = wipe_file(path, writer);
    if (!wiped.ok()) throw FatalError(wiped.error());
  }
  if (::unlink(path.c_str()) != 0) fail("remove", path, errno);
}

void wipe_folder(const std::string& folder, WipeWriter& writer) {
  for (const std::string& name : sorted_names(folder)) {
    std::string path = folder + "/" + name;
    struct stat info {};
    // lstat is used rather than stat, so a symbolic link to a directory is removed as a link and
    // never followed.
    if (::lstat(path.c_str(), &info) != 0) fail("lstat", path, errno);
    if (S_ISDIR(info.st_mode)) {
      wipe_folder(path, writer);
    } else {
      remove_entry(path, info, writer);
    }
  }
}

}  // namespace

void DeleteConfig(PadState& state, WipeWriter& writer) {
  LOG_DEBUG("Removing config dir by request");
  const std::string& root = state.exPath;
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) fail("stat", root, errno);
  if (!S_ISDIR(info.st_mode)) fail("stat", root, ENOTDIR);
  wipe_folder(root, writer);

  // Only emptied folders are left.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (ec) throw FatalError(Error("remove " + root + ": " + ec.message()));
}

}  // namespace mervo
