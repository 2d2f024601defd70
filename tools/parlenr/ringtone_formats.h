// The ring-tone formats of the converter program: RTTTL and iMelody texts, standard MIDI files
// and the Smart Messaging ring tone, all read into and written from one note list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlenr {

// One note or rest. pitch is a MIDI key number (C4 = 60), -1 for a rest. length is the note
// value: 0 whole, 1 half, 2 quarter, 3 eighth, 4 sixteenth, 5 thirty-second.
struct Note {
  int pitch = -1;
  int length = 2;
  bool dotted = false;
};

struct Melody {
  std::string name;
  int beats_per_minute = 120;  // quarter notes
  std::vector<Note> notes;
};

// The most notes a tone may hold; longer input is refused rather than cut.
constexpr size_t kMaxNotes = 4096;

// Readers: nothing when the text or file is not of that format or holds no note.
std::optional<Melody> ParseRtttl(std::string_view text);
std::optional<Melody> ParseImelody(std::string_view text);
// Notes of the first channel that plays, one at a time (a later note ends the sounding one).
std::optional<Melody> ParseMidi(std::string_view bytes);

// Writers.
std::string WriteImelody(const Melody& melody);
std::string WriteMidi(const Melody& melody);
// The Smart Messaging ring tone as upper-case hexadecimal text.
std::string WriteNokiaHex(const Melody& melody);

// The whole conversion by file extension (rtl, imy, mid in; imy, mid, nok out). Nothing when
// the pair is not supported or the input does not parse.
std::optional<std::string> Convert(std::string_view input_extension, std::string_view input,
                                   std::string_view output_extension);

}  // namespace parlenr
