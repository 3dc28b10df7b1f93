// ${...} variables in texts that are UTF-8 (PDF file names and document
// information, mail texts): the engine's variables, with character codes
// written as UTF-8 and the document named by the caller.
#pragma once

#include <string>
#include <string_view>

namespace tessara::input {

// Replaces every variable in `text`: ${233} and ${H20AC} become the
// characters U+00E9 and U+20AC in UTF-8; ${ZT_DOCNAME}, ${ZT_DOCPATH} and
// ${ZT_DOCEXT} are parts of `document_file_name`; the engine's other
// variables (${ZT_UNIQ_999} and the rest) as the engine expands them; any
// other name is the environment variable of that name (empty when not set).
void ExpandVariablesUtf8(std::string& text, std::string_view document_file_name);

// Writes only ${ZT_DOCNAME}, ${ZT_DOCPATH} and ${ZT_DOCEXT} into `text`, as
// ExpandVariablesUtf8 does (their values' "$" as ${$}), for the engine's
// own expansion to read the rest once.
void StageDocumentVariables(std::string& text, std::string_view document_file_name);

}  // namespace tessara::input
