// Pipes to child processes without a shell: the program runs from an argument
// vector with one pipe between the caller and its standard input or output,
// and the caller's end comes back as a stream that must be closed with
// HOLKCProcPclose (never fclose).
//
// Mode letters (exactly one of r and w; a later B or E replaces an earlier):
//   r  the caller reads the child's standard output
//   w  the caller writes the child's standard input
//   B  with r: standard output and standard error both into the pipe
//   E  with r: standard error into the pipe, standard output to "/dev/null"
//   e  the caller's end keeps close-on-exec
//   p  the child takes the credentials of the executable's owner
// The child's other standard descriptors are on "/dev/null", and it holds no
// end of the caller's other open pipes.
#pragma once

#include <cstdio>

// argv is null-terminated; argv[0] is the child's argument 0. Null with the
// error state set on failure.
FILE *HOLKCProcPopenArgv(const char *path, const char *mode, const char *const argv[]);
// As HOLKCProcPopenArgv with the vector {path, arguments..., null}.
FILE *HOLKCProcPopen(const char *path, const char *mode, ...);
// Closes the stream and waits for its child: the raw wait status (exit code in
// bits 8 to 15), 0 when the child had already been reaped elsewhere, -1 with
// the error state set on failure. Callers treat anything but 0 as failure.
int HOLKCProcPclose(FILE *fp);

// The spin lock of the process-wide child list. A child of any fork starts
// with it free.
void HOLKCPopenListLock();
void HOLKCPopenListUnlock();
// Start-up initialiser (runs before main): registers HOLKCPopenListUnlock as
// after-fork child handler. Only the first call does anything.
extern "C" void HOLKCPopenAtforkInit();
