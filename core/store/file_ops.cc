#include "core/store/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/util/bytes.h"
#include "core/util/posix_io.h"

namespace quill {

namespace {

// A path split into its parent directory and its last component, the way
// the replacement and the directory sync need it. Repeated and trailing
// slashes are ignored; "" stands for the current directory.
struct PathParts {
  std::string parent;
  std::string name;
};

std::optional<PathParts> split_path(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // "" or the root directory
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return PathParts{"", path.substr(0, end)};
  size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  std::string parent = parent_end == 0 ? "/" : path.substr(0, parent_end);
  return PathParts{std::move(parent), path.substr(slash + 1, end - slash - 1)};
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The file name a replacement's temporary and backup names start with.
bool usable_file_name(const std::string& name) {
  return is_valid_utf8(name) && name != "." && name != "..";
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

uint64_t wall_clock_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
}

}  // namespace

void sync_directory_of(const std::string& path) {
  const std::optional<PathParts> parts = split_path(path);
  if (!parts) return;
  auto directory = open_file(parts->parent.empty() ? "." : parts->parent, O_RDONLY | O_DIRECTORY);
  if (!directory.ok()) return;
  (void)fsync_fd(directory->get());
}

Status sync_file(const std::string& path) {
  QS_ASSIGN_OR_RETURN(UniqueFd file, open_file(path, O_RDONLY));
  return fsync_fd(file.get());
}

std::string canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

Result<std::string> read_whole_file(const std::string& path) {
  QS_ASSIGN_OR_RETURN(UniqueFd file, open_file(path, O_RDONLY));
  std::string out;
  // The size is only a hint for the first allocation: the file may change
  // while it is read, so reading goes on to the real end.
  if (auto size = file_size(file.get()); size.ok() && *size < out.max_size()) {
    out.reserve(static_cast<size_t>(*size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return EngineError::os(errno);
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<size_t>(got));
  }
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
  QS_ASSIGN_OR_RETURN(UniqueFd file, open_file(path, O_WRONLY | O_CREAT | O_TRUNC));
  return write_all(file.get(), bytes);
}

Status copy_file(const std::string& src, const std::string& dst, mode_t permissions) {
  QS_ASSIGN_OR_RETURN(UniqueFd in, open_file(src, O_RDONLY));
  QS_ASSIGN_OR_RETURN(UniqueFd out, open_file(dst, O_WRONLY | O_CREAT | O_TRUNC, permissions));
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.get(), 1 << 20);
    if (got < 0) {
      if (errno == EINTR) continue;
      return EngineError::os(errno);
    }
    if (got == 0) return ok_status();
    QS_TRY(write_all(out.get(), std::string_view(buffer.get(), static_cast<size_t>(got))));
  }
}

bool FileSystemOps::exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status FileSystemOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return EngineError::os(errno);
  return ok_status();
}

Status FileSystemOps::link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return EngineError::os(errno);
  return ok_status();
}

Status FileSystemOps::remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return EngineError::os(errno);
  return ok_status();
}

FileSystemOps& real_file_system() {
  static FileSystemOps fs;
  return fs;
}

std::string_view replace_tag_text(ReplaceTag tag) {
  switch (tag) {
    case ReplaceTag::Restore:
      return "restore";
    case ReplaceTag::Compact:
      return "compact";
    case ReplaceTag::Create:
      break;
  }
  return "create";
}

namespace {

// The process's file-creation mask, read without changing it (umask(2)
// can only be read by setting it, which races with other threads creating
// files). When it cannot be read, everything but the owner is masked.
mode_t current_umask() {
  auto status = read_whole_file("/proc/self/status");
  if (status.ok()) {
    const size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* digits = status->c_str() + at + 7;
      char* end = nullptr;
      const unsigned long mask = std::strtoul(digits, &end, 8);
      if (end != digits) return static_cast<mode_t>(mask & 0777);
    }
  }
  return 077;
}

// Gives the temporary file what the file it replaces has: its permission
// bits, and its owner and group where the process may set them (root may;
// others may set a group they belong to). Without a file to replace, the
// mode a newly created file gets. Set through the temporary's own
// descriptor, before it takes the destination's name.
Status adopt_permissions(const std::string& temp_path, const std::string& dest_path) {
  QS_ASSIGN_OR_RETURN(UniqueFd temp, open_file(temp_path, O_RDONLY | O_NOFOLLOW));
  struct stat dest;
  if (::stat(dest_path.c_str(), &dest) != 0) {
    if (errno != ENOENT) return EngineError::os(errno);
    if (::fchmod(temp.get(), 0666 & ~current_umask()) != 0) return EngineError::os(errno);
    return ok_status();
  }
  // Owner first: changing it may clear the set-user-id and set-group-id bits.
  if (::fchown(temp.get(), dest.st_uid, dest.st_gid) != 0)
    (void)::fchown(temp.get(), static_cast<uid_t>(-1), dest.st_gid);
  if (::fchmod(temp.get(), dest.st_mode & 07777) != 0) return EngineError::os(errno);
  return ok_status();
}

// Errors of link(2) that mean the file system has no hard links here.
bool links_unsupported(int error_number) {
  return error_number == EPERM || error_number == ENOTSUP || error_number == ENOSYS ||
         error_number == EMLINK;
}

}  // namespace

namespace {

// P/N.<tag>.<pid>.<nanos>: the temporary and backup names without their ending.
std::string side_file_stem(const PathParts& parts, ReplaceTag tag) {
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  const uint64_t nanos = wall_clock_nanos();
  const std::string name = usable_file_name(parts.name) ? parts.name : "db.quillstore";
  return join(parts.parent, name + "." + std::string(replace_tag_text(tag)) + "." +
                                std::to_string(pid) + "." + std::to_string(nanos));
}

}  // namespace

Status replace_file_atomically(const std::string& dest_path, ReplaceTag tag,
                               const ProduceTempFile& produce_temp, FileSystemOps& fs) {
  const std::optional<PathParts> parts = split_path(dest_path);
  if (!parts) return EngineError::io(IoKind::Other, "no parent");

  const std::string stem = side_file_stem(*parts, tag);
  const std::string temp_path = stem + ".tmp";
  const std::string backup_path = stem + ".bak";

  QS_TRY(produce_temp(temp_path));
  if (tag == ReplaceTag::Restore) (void)sync_file(temp_path);
  if (Status adopted = adopt_permissions(temp_path, dest_path); !adopted.ok()) {
    (void)fs.remove_file(temp_path);
    return adopted;
  }

  // A hard link keeps the old file under both names, so the rename below
  // swaps dest_path from the old file to the new one in a single step. Only
  // where the file system has no hard links does dest_path go missing for a
  // moment (between the two renames).
  bool dest_moved = false;
  if (fs.exists(dest_path)) {
    (void)fs.remove_file(backup_path);
    Status linked = fs.link(dest_path, backup_path);
    if (!linked.ok()) {
      if (!links_unsupported(linked.error().os_errno())) return linked;
      QS_TRY(fs.rename(dest_path, backup_path));
      dest_moved = true;
    }
  }
  Status renamed = fs.rename(temp_path, dest_path);
  if (!renamed.ok()) {
    if (dest_moved) {
      (void)fs.rename(backup_path, dest_path);
    } else {
      (void)fs.remove_file(backup_path);
    }
    (void)fs.remove_file(temp_path);
    return renamed;
  }
  sync_directory_of(dest_path);
  (void)fs.remove_file(backup_path);
  return ok_status();
}

Result<bool> create_file_atomically(const std::string& dest_path,
                                    const ProduceTempFile& produce_temp, FileSystemOps& fs) {
  const std::optional<PathParts> parts = split_path(dest_path);
  if (!parts) return false;
  const std::string temp_path = side_file_stem(*parts, ReplaceTag::Create) + ".tmp";

  if (Status produced = produce_temp(temp_path); !produced.ok()) {
    (void)fs.remove_file(temp_path);
    return std::move(produced).error();
  }
  // With dest_path missing, this gives temp the mode a new file gets.
  if (Status adopted = adopt_permissions(temp_path, dest_path); !adopted.ok()) {
    (void)fs.remove_file(temp_path);
    return std::move(adopted).error();
  }
  bool created = true;
  Status named = fs.link(temp_path, dest_path);
  if (!named.ok()) {
    const int error_number = named.error().os_errno();
    if (error_number == EEXIST) {
      created = false;
    } else if (links_unsupported(error_number)) {
      if (fs.exists(dest_path)) {
        created = false;
      } else {
        named = fs.rename(temp_path, dest_path);
        if (!named.ok()) {
          (void)fs.remove_file(temp_path);
          return std::move(named).error();
        }
        sync_directory_of(dest_path);
        return true;
      }
    } else {
      (void)fs.remove_file(temp_path);
      return std::move(named).error();
    }
  }
  (void)fs.remove_file(temp_path);
  sync_directory_of(dest_path);
  return created;
}

namespace {

// The pid in a leftover's name "<N>.<tag>.<pid>.<nanos>.<ending>".
std::optional<pid_t> leftover_pid(const std::string& leftover, std::string_view prefix_name) {
  const size_t slash = leftover.rfind('/');
  const std::string_view name = std::string_view(leftover).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.size() <= prefix_name.size()) return std::nullopt;
  const std::string_view rest = name.substr(prefix_name.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : rest.substr(0, dot)) pid = pid * 10 + (c - '0');
  return pid;
}

bool process_runs(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace

std::vector<std::string> abandoned_leftovers(const std::string& dest_path, ReplaceTag tag) {
  std::vector<std::string> abandoned;
  const std::optional<PathParts> parts = split_path(dest_path);
  if (!parts) return abandoned;
  const std::string prefix = parts->name + "." + std::string(replace_tag_text(tag)) + ".";
  for (std::string& leftover : replacement_leftovers(dest_path, tag)) {
    const std::optional<pid_t> pid = leftover_pid(leftover, prefix);
    if (pid && !process_runs(*pid)) abandoned.push_back(std::move(leftover));
  }
  return abandoned;
}

std::vector<std::string> replacement_leftovers(const std::string& dest_path, ReplaceTag tag) {
  std::vector<std::string> found;
  const std::optional<PathParts> parts = split_path(dest_path);
  if (!parts || !usable_file_name(parts->name)) return found;
  const std::string prefix = parts->name + "." + std::string(replace_tag_text(tag)) + ".";
  struct CloseDirectory {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDirectory> directory(
      ::opendir(parts->parent.empty() ? "." : parts->parent.c_str()));
  if (!directory) return found;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) ||
        !(name.ends_with(".tmp") || name.ends_with(".bak")))
      continue;
    // <pid>.<nanos> between the prefix and the ending.
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const size_t dot = middle.find('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(0, dot)) ||
        !all_digits(middle.substr(dot + 1)))
      continue;
    found.push_back(join(parts->parent, std::string(name)));
  }
  return found;
}

}  // namespace quill
