// The media treatment of mail parts on their way into an MMS: WAV audio to AMR and BMP images
// to JPEG through the relay's converters, and the mail's own SMIL made to name the converted
// files. Inbound mail thread; the converters run as child processes under their time limit.
#pragma once

#include <set>
#include <string>

// The part file dir + name of content type type: with wav on and type audio/wav or
// audio/x-wav it is converted to AMR, with bmp on and type image/bmp to JPEG, into the same
// name with the extension ".amr" / ".jpg" (a name already in used gets a fresh one). When the
// result exists, name and type become its own and the result is true; the source file stays.
bool ConvertEmailMediaPart(const std::string& dir, std::string& name, std::string& type, bool wav,
                           bool bmp, const std::set<std::string>& used);

// In every src= value of smil (up to the tag's ">"), ".wav" becomes ".amr" when wav is on and
// ".bmp" becomes ".jpg" when bmp is on, without regard to case; the length stays. True when
// something changed.
bool FixSmilMediaReferences(std::string& smil, bool wav, bool bmp);
