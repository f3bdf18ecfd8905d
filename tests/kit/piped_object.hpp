// A commit's loose object swapped for a pipe that nobody writes, to show whether some work
// reads that commit: a reader of it waits on the pipe until it is let go.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kit {

class GitRepo;

class PipedObject {
 public:
  // Fails the current test when the commit's object is not a loose file.
  PipedObject(const GitRepo& repo, const std::string& commit);
  ~PipedObject();
  PipedObject(const PipedObject&) = delete;
  PipedObject& operator=(const PipedObject&) = delete;

  // Runs `work` on a thread of its own, letting every reader of the pipe go (with an end of
  // file) until it returns; true when the work read the object.
  bool read_by(const std::function<void()>& work) const;

  // Puts the object back as it was.
  void restore();

 private:
  std::filesystem::path path_;
  std::string bytes_;
  bool piped_ = false;
};

}  // namespace kit
