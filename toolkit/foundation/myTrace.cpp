// The trace writer: one line per call to the debugger output and the log file.
#include <windows.h>

#include <cstdio>

#include "foundation/myApplication.h"
#include "foundation/myFile.h"
#include "foundation/myObject.h"
#include "foundation/mySync.h"

namespace {

// Trace state, process-wide; written by whichever thread traces, without a lock.
volatile LONG traceSequence = -1;
// Time of the last written line; each line shows the difference to it, and unsigned subtraction
// keeps that right across a wrap of the counter.
uint32_t tracePreviousTime = 0;
int traceIndent = 0;
// Zero means no thread has traced yet; once a second thread traces, traceSeveralThreads stays set
// and every later line also carries the thread id.
volatile LONG traceFirstThread = 0;
volatile LONG traceSeveralThreads = 0;

constexpr int kMaxIndent = 500;
constexpr size_t kLineSize = 1024;

}  // namespace

// A positive indentDelta is applied before the line and a negative one after it, so a matching
// enter/leave pair prints both lines at the inner indentation.
void Trace(const TmyObject* object, int indentDelta, const char* format, ...) {
  if (!object || object->GetTraceFlags() == 0) return;

  LONG self = LONG(GetCurrentThreadId());
  LONG first = InterlockedCompareExchange(&traceFirstThread, self, 0);
  if (first != 0 && first != self) traceSeveralThreads = 1;

  if (indentDelta > 0) {
    traceIndent += indentDelta;
    if (traceIndent > kMaxIndent) traceIndent = kMaxIndent;
  }

  // The message: indentation, text, CR LF. A message too long for the buffer is cut but keeps
  // its line end.
  char message[kLineSize];
  int indent = traceIndent < 0 ? 0 : traceIndent;
  memset(message, ' ', size_t(indent));
  va_list args;
  va_start(args, format);
  // The size leaves two bytes for the line end: with indent 0 and a 2000-character text, 1021
  // characters are written, used becomes 1021, and "\r\n" plus its NUL fill bytes 1021 to 1023.
  int n = vsnprintf(message + indent, kLineSize - 2 - size_t(indent), format, args);
  va_end(args);
  size_t used = size_t(indent) + (n < 0 ? 0 : (size_t(n) < kLineSize - 3 - size_t(indent)
                                                  ? size_t(n)
                                                  : kLineSize - 3 - size_t(indent)));
  memcpy(message + used, "\r\n", 3);

  const char* word = nullptr;
  char typeWord[32];
  // The instance's type name when one is found, else "Type:" with the id, else "unknown".
  int typeId = LookupType(object, &word);
  if (!word) {
    if (typeId) {
      snprintf(typeWord, sizeof typeWord, "Type:%d", typeId);
      word = typeWord;
    } else {
      word = "unknown";
    }
  }

  uint32_t now = TraceTimeCounter ? uint32_t(TraceTimeCounter->Elapsed(1000)) : 0;
  // The counter starts at -1, so the first line is numbered 0.
  uint32_t sequence = uint32_t(InterlockedIncrement(&traceSequence));
  char line[kLineSize];
  int len;
  if (traceSeveralThreads)
    len = snprintf(line, sizeof line, "%4u: [%8u]\t<%10s:%p-%6lx>\t%s", sequence,
                   now - tracePreviousTime, word, static_cast<const void*>(object),
                   static_cast<unsigned long>(self), message);
  else
    len = snprintf(line, sizeof line, "%4u: [%8u]\t<%10s:%p>\t%s", sequence,
                   now - tracePreviousTime, word, static_cast<const void*>(object), message);
  if (len < 0) return;
  // snprintf returns the untruncated length; the NUL sits at byte 1023, so bytes 1021 and 1022 are
  // overwritten with the line end.
  if (size_t(len) >= sizeof line) {  // cut: keep the line end
    len = int(sizeof line) - 1;
    line[len - 2] = '\r';
    line[len - 1] = '\n';
  }
  tracePreviousTime = now;

  // Bit 1 only selects the debugger; the log file gets every line that passes the flag check at
  // entry.
  if (object->GetTraceFlags() & 1) OutputDebugStringA(line);
  if (Application)
    if (TmyFile* log = Application->GetLogFile()) log->Write(line, uint32_t(len));

  if (indentDelta < 0) {
    traceIndent += indentDelta;
    if (traceIndent < 0) traceIndent = 0;
  }
}

// ---- TmyBinaryTree::Dump ---------------------------------------------------------------------

void TmyBinaryTree::Dump(Node* node, int indent) const {
  // Reverse in-order walk: the greater subtree prints above its node and the smaller below, with
  // placeholder lines for missing children.
  if (!node) node = root_;
  if (!node) return;
  TmyString inner = StringOfChar(' ', uint32_t(indent + 5));
  if (node->greater)
    Dump(node->greater, indent + 5);
  else
    Trace(this, 0, "%s- RRRRRRRRRR", inner.CStr());
  Trace(this, 0, "%s- %lld %s", StringOfChar(' ', uint32_t(indent)).CStr(), (long long)(intptr_t)node->key,
        node->red ? "RED" : "");
  if (node->smaller)
    Dump(node->smaller, indent + 5);
  else
    Trace(this, 0, "%s- LLLLLLLLLL", inner.CStr());
}
