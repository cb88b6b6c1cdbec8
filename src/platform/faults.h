// Simulated failures of the file operations, so tests can prove that every error path leaves the
// user's files as they were. Compiled in only when QN_FAULT_INJECTION is defined (test builds);
// a release build has no trace of it and the hooks below expand to nothing.
#pragma once

#include <string_view>
#include <utility>

#include "platform/error.h"

namespace qn {

// folder: a folder the program makes for its own work, reached right after it exists (a pause there
// lets a test act on the fresh folder before anything is written into it).
enum class FaultOp { create, write, flush, close, rename, remove, folder };

#ifdef QN_FAULT_INJECTION

// Makes the nth call (1 = the next one) of op from now on fail, once, with kind other and the text
// "Falha simulada: <op> <path>". Arming an operation again replaces its count; nth < 1 disarms it.
void armFault(FaultOp op, int nth);
// Disarms every operation, the pauses and the trace included.
void clearFaults();
// Arms from text such as "write:3,rename:1" (the form of the QUENLOR_FAULT environment variable,
// read at the first file operation so that a test can reach a child process).
Expected<void> armFaults(std::string_view list);
// Called by the seam at the start of each operation: counts the call and fails when it is the
// armed one.
//
// Two more variables, read at the same moment, let a process test watch and stop a child:
// QUENLOR_FAULT_TRACE (any value) writes "QUENLOR_FAULT_TRACE <op> <path>" and a line feed to
// standard error for every call, and QUENLOR_PAUSE="rename:5" (same form) makes the 5th call of
// rename write "QUENLOR_PAUSE <op> <path>" there and then wait until standard input ends, so that
// a test can kill the process at exactly that point, or change the files under it and let it go on.
// With QUENLOR_PAUSE_UNTIL naming a file, the pause lasts until that file is gone instead (at most
// two minutes): the UI script closes its child's input at once.
Expected<void> injectedFault(FaultOp op, std::string_view path);

// Returns the simulated failure from the enclosing function, which returns an Expected.
#define QN_FAULT_POINT(op, path)                                          \
  do {                                                                    \
    if (auto qnFault = ::qn::injectedFault((op), (path)); !qnFault)       \
      return ::qn::fail(std::move(qnFault.error()));                      \
  } while (false)

#else

#define QN_FAULT_POINT(op, path) \
  do {                           \
  } while (false)

#endif

}  // namespace qn
