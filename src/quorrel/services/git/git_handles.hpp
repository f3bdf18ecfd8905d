// Owning handles for libgit2 objects, buffers and string arrays.
#pragma once

// Owning handles for libgit2 objects, shared by the git service sources.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <git2.h>

namespace quorrel::services::git::git2_repository::handles {

// Ties libgit2 resources to scope, so that leaving a scope early still frees them. Objects sit in
// unique_ptrs whose deleter calls the free function fixed in the handle's type, while buffers and
// string arrays are held by value in structs that dispose of their contents. Two functors let
// object ids serve as keys of unordered containers.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

template <typename T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repository = Handle<git_repository, git_repository_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Object = Handle<git_object, git_object_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Index = Handle<git_index, git_index_free>;
using Diff = Handle<git_diff, git_diff_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Remote = Handle<git_remote, git_remote_free>;
using Signature = Handle<git_signature, git_signature_free>;
using BranchIterator = Handle<git_branch_iterator, git_branch_iterator_free>;
using Config = Handle<git_config, git_config_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;

struct Buf {
  // Starts empty, so disposing of a buffer that was never filled frees nothing.
  git_buf buf = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&buf); }
  std::string_view view() const {
    // The view borrows the buffer's memory and must not outlive this object. Its length comes from
    // size, so bytes after an embedded NUL are kept.
    return buf.ptr == nullptr ? std::string_view() : std::string_view(buf.ptr, buf.size);
  }
};

struct StrArray {
  git_strarray arr{nullptr, 0};
  StrArray() = default;
  // A copy would hold the same pointers, and both destructors would free them.
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&arr); }
};

// Object ids as keys of unordered sets and maps: the id's first bytes are already uniform.
struct OidHash {
  std::size_t operator()(const git_oid& oid) const {
    std::size_t h = 0;
    // With an 8-byte size_t, ids that share their first 8 bytes get the same hash; OidEqual then
    // tells them apart.
    std::memcpy(&h, oid.id, sizeof h);
    return h;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};

}  // namespace quorrel::services::git::git2_repository::handles
