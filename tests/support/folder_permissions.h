#pragma once
// Folder permissions that hold for the calling thread even when the tests run
// as root: while one of these lives, the thread lacks the capabilities that
// let root read and search any folder (capabilities are a thread's own; the
// permitted set is kept, so they come back afterwards).
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

class FolderPermissionsApply {
public:
  FolderPermissionsApply() {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FolderPermissionsApply() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  FolderPermissionsApply(const FolderPermissionsApply&) = delete;
  FolderPermissionsApply& operator=(const FolderPermissionsApply&) = delete;

  // False when the capabilities could not be read or lowered.
  bool ok() const { return ok_; }

private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

}  // namespace testsupport
