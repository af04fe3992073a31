#pragma once
// A file system that keeps no user extended attributes, as tests see one: a
// test program linking this replaces the attribute calls with ones that
// refuse every "user." name (EOPNOTSUPP, as ramfs, vfat or NFSv3 do) while
// refusing is on. On in a process started with kRefusedAttributesEnv set,
// so that a test program started again refuses them from its start.
namespace refused_attributes {

inline constexpr const char* kRefusedAttributesEnv = "HARROWMERE_REFUSE_USER_ATTRIBUTES";

void refuse(bool on);
bool refusing();

}  // namespace refused_attributes
