#pragma once
// The property every JSON record keeps: a record read from a document
// (when it reads at all) writes JSON that reads back into a record writing
// the same JSON.

#include <string>

#include "fuzz_check.h"
#include "utils/json.h"

template <class R>
void RecordRoundTrip(const brindlemo::Json& doc) {
  R first;
  if (!FromJson(doc, first).ok()) return;
  brindlemo::Json written = first;
  const std::string text = brindlemo::JsonDump(written);
  auto reparsed = brindlemo::JsonParse(text);
  FUZZ_CHECK(reparsed.ok());
  R second;
  FUZZ_CHECK(FromJson(*reparsed, second).ok());
  brindlemo::Json rewritten = second;
  FUZZ_CHECK(brindlemo::JsonDump(rewritten) == text);
}
