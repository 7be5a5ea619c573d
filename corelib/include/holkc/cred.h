// Switching the calling process to the identity of a user: supplementary
// groups, group id and user id, either in full (real, effective and saved ids)
// or for the effective ids only, so that a process started as root can later
// regain effective root. Meant for a single-threaded process, typically a
// freshly forked child before its exec.
//
// Every function returns 1 on success and 0 on failure. None records the
// error state; failures are logged at the authorisation facility with error
// priority, in texts that begin "ERROR: ".
#pragma once

#include <pwd.h>
#include <string>
#include <sys/types.h>

// Sets the supplementary groups of user (initgroups).
int CredInitGroups(const char *user, gid_t gid);

// Sets the effective group id, then the effective user id, each only when it
// differs from the current one. Real and saved ids are left alone.
int CredSetEffectiveIds(uid_t uid, gid_t gid);

// The owner rule for executables: a file whose group id is 1 gets an
// effective-only switch. The user id is not used.
int CredIsEffectiveOnlyGroup(uid_t uid, gid_t gid);

// Groups, then group id, then user id of the entry. effectiveOnly switches
// the effective ids only.
int SwitchCredentials(struct passwd pw, bool effectiveOnly);
int SwitchCredentialsByName(const char *user, bool effectiveOnly);
int SwitchCredentialsByName(const std::string &user, bool effectiveOnly);
// Takes the owner of the file at path (stat when followLinks is non-zero,
// lstat otherwise) and switches with the owner rule.
int SwitchCredentialsByExecutable(const char *path, int followLinks);
int SwitchCredentialsByExecutable(const std::string &path, int followLinks);

// Guarded forms: regain effective root first and refuse (0, logged) when that
// fails; otherwise the result of the unguarded form.
int ResetCredentials(struct passwd pw, bool effectiveOnly);
int ResetCredentialsByName(const char *user, bool effectiveOnly);
int ResetCredentialsByName(const std::string &user, bool effectiveOnly);
int ResetCredentialsByExecutable(const char *path, int followLinks);
int ResetCredentialsByExecutable(const std::string &path, int followLinks);
