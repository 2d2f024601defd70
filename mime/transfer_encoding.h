// MIME content-transfer-encodings: the choice between none, quoted-printable and base64, the
// encoders, the decoders that copy one part of an open mail file, and the boundary-line tests.
// No state; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

// Relay settings the encoders read ([TOLVEX], read once at start by the caller).
struct MimeOptions {
  bool mm7_quoted_printable_ok = false;  // MM7QuotedPrintableOK
  bool mm4_quoted_printable_ok = false;  // MM4QuotedPrintableOK
};

// 0 = send text unchanged, 1 = quoted-printable, 2 = base64. mm7 marks the MM7 path, where a
// lightly 8-bit text goes unencoded unless options allow quoted-printable there.
int ChooseTransferEncoding(std::string_view text, bool mm7, const MimeOptions& options);

// Quoted-printable of data with soft breaks after 79 source bytes and line ends as CR LF; a "."
// opening a line is escaped too. False with a debug line when the write fails.
bool WriteQuotedPrintable(std::string_view data, int fd);
// The same encoding in place (the "." stays), cut to capacity - 1 bytes.
void QuotedPrintableEncodeInPlace(std::string& text, size_t capacity);
// CR LF after every ">" (a line end already there is used), cut to capacity - 1 bytes.
void BreakLinesAfterTags(std::string& text, size_t capacity);

// Base64 of data in lines of 80 characters, CR LF after each full line (also the last).
std::string Base64EncodeLines(std::string_view data);
// Writes Base64EncodeLines of data. False with a debug line when the write fails.
bool WriteBase64(std::string_view data, int fd);
// Bytes of base64 text (up to its first NUL) in groups of four, nothing skipped: a group whose
// second value is invalid yields nothing, an invalid third or fourth value ends the group.
std::string Base64DecodeString(std::string_view text);
// Decodes "=XX" and removes soft breaks in place (text ends at its first NUL); an "=" without
// two hex digits stays. Returns the decoded length.
size_t QuotedPrintableDecodeInPlace(std::string& text);

// boundary carries its leading "--"; an empty boundary matches no line. IsBoundaryLine takes
// the boundary or the closing boundary, each followed by blanks only; IsClosingBoundaryLine
// only the closing one.
bool IsBoundaryLine(std::string_view line, std::string_view boundary);
bool IsClosingBoundaryLine(std::string_view line, std::string_view boundary);

// Part decoders: input is positioned at a part body's first line; the decoded bytes go to out
// until a boundary line (the input is left at its start, so the caller reads it next) or the end
// of the input. DecodeBase64Part gives 0 at a boundary line and 1 at the end of the input; the
// others always 0. Block on the file I/O.
int DecodeBase64Part(int in, int out, std::string_view boundary);
int DecodeQuotedPrintablePart(int in, int out, std::string_view boundary);
int CopyPlainPart(int in, int out, std::string_view boundary);

}  // namespace mime
