#pragma once
// A private object directory for the objects the module has to write (the
// tree of the staged changes, the blobs that the hook stages into a
// temporary index), so that the repository itself is never written.
//
// Commands that write are pointed at it (GIT_OBJECT_DIRECTORY) and read the
// repository's own objects through it as an alternate. While it lives, every
// command prepared for a directory of the same work tree reads it as an
// alternate in turn (GIT_ALTERNATE_OBJECT_DIRECTORIES), so that the later
// diffs, listings and batch reads of whatever holds the written ids find
// them. It is made with mkdtemp (mode 0700) in the temporary directory of
// temp_dir() (git/ignore.h), one where nobody else can swap it for a link
// before git is given its path, with the temporary index beside the objects,
// and removed with its contents when its last holder lets it go, or when the
// process exits.
// (One write git still makes: an object it would write and finds among the
// repository's has its time stamp refreshed, as every git write does.)
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel {

struct GitCommand;

class TempObjectDir {
 public:
  // A new directory for the repository whose work tree holds `dir`; asks git
  // where the repository keeps its objects.
  static Result<std::shared_ptr<const TempObjectDir>> create(std::string_view dir);

  ~TempObjectDir();
  TempObjectDir(const TempObjectDir&) = delete;
  TempObjectDir& operator=(const TempObjectDir&) = delete;

  const std::string& path() const { return path_; }
  // Where git writes the new objects.
  const std::string& objects() const { return objects_; }
  // A temporary index file for the caller to create and remove.
  std::string index_path() const { return path_ + "/index"; }

  // Points a command at the directory for writing: new objects go into it,
  // the repository's objects are read through it, and no ref is updated.
  void write_into(GitCommand& cmd) const;

  // Whether a command in `dir` (with `canonical_dir`, its links resolved,
  // when known) works in the work tree the directory was made for.
  bool serves(std::string_view dir, std::string_view canonical_dir) const;

 private:
  TempObjectDir(std::string path, std::string repository_objects, std::string work_tree,
                std::string canonical_work_tree);

  std::string path_;
  std::string objects_;
  std::string repository_objects_;
  std::string work_tree_;            // the directory it was made for, as given
  std::string canonical_work_tree_;  // the same, with links resolved
};

using TempObjectsPtr = std::shared_ptr<const TempObjectDir>;

// Lets a command read the objects of every live directory made for the work
// tree that holds its directory. Called by git_command for every command.
void read_temp_objects(GitCommand& cmd);

}  // namespace quorvel
