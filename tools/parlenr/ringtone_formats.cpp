/*
 * Turns ring tone bytes into a Melody and a Melody into the bytes of another format. Convert picks
 * one parser by the input extension and one writer by the output extension, so the formats meet
 * only in Melody. There a pitch is a MIDI key number with 60 as middle C, a negative pitch is a
 * rest, and a length is a power of two: 0 is a whole note, 5 a thirty-second. Parsers return
 * nullopt when they refuse a tone, and the writers rely on the pitch and length ranges the parsers
 * enforce. Nothing is kept between calls.
 */
#include "tools/parlenr/ringtone_formats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace parlenr {
namespace {

// Range to which the parsers hold the tempo they read. The ends equal the first and last steps of
// kNokiaTempo, so no clamped tempo lies outside that table.
constexpr int kMinBpm = 25;
constexpr int kMaxBpm = 900;

// Compares byte by byte. The cast to unsigned char matters because tolower is undefined for
// negative values, which a char above 0x7F can have.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns the first match at or after from, as a position in text, or npos. A from beyond the last
// possible match ends the loop at once, so callers may pass the previous match plus one.
size_t FindNoCase(std::string_view text, std::string_view word, size_t from = 0) {
  if (word.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + word.size() <= text.size(); ++i) {
    if (EqualNoCase(text.substr(i, word.size()), word)) return i;
  }
  return std::string_view::npos;
}

// Strips control characters as well as blanks, so CR and LF around an item go too. The result is a
// view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Semitone of a note letter above C, or -1.
int Semitone(char letter) {
  switch (std::tolower(static_cast<unsigned char>(letter))) {
    case 'c': return 0;
    case 'd': return 2;
    case 'e': return 4;
    case 'f': return 5;
    case 'g': return 7;
    case 'a': return 9;
    // German notation calls this note h. ParseRtttl accepts both letters, while ParseImelody turns
    // h away itself.
    case 'b':
    case 'h': return 11;
    default: return -1;
  }
}

// Extreme octaves can leave the MIDI range: RTTTL "a9" gives 12 * 10 + 9 = 129, which becomes 127.
int ClampPitch(int pitch) { return std::clamp(pitch, 0, 127); }

// Leading decimal number of s at pos (at most 4 digits), or -1.
int ReadNumber(std::string_view s, size_t& pos) {
  // Stays -1 until a digit is seen, so "no number" differs from a written 0. pos moves past the
  // digits read, and callers compare it with the size to detect trailing text.
  int value = -1;
  int digits = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && digits < 4) {
    value = (value < 0 ? 0 : value * 10) + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) return -1;  // too long
  return value;
}

// Gives the exponent for a note value written as a fraction: 16 yields 4, since 1/16 is a whole
// note halved four times. Values such as 3 or 64 yield -1.
int LengthOfDenominator(int denominator) {
  switch (denominator) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return -1;
  }
}

}  // namespace

// Splits the text at its first two colons into name, settings and notes, then reads the two lists
// item by item. The settings must be read first because notes without their own length or octave
// take the defaults from them. A malformed item refuses the whole tone.
std::optional<Melody> ParseRtttl(std::string_view text) {
  size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Melody m;
  m.name = std::string(Trim(text.substr(0, first)).substr(0, 250));
  int default_length = 2;
  int default_octave = 6;
  // Settings "d=4,o=5,b=120" in any order.
  std::string_view settings = text.substr(first + 1, second - first - 1);
  while (!settings.empty()) {
    size_t comma = settings.find(',');
    std::string_view item = Trim(settings.substr(0, comma));
    // The rest is advanced before the item is examined, so the continue for an empty item, as in
    // "d=4,,o=5", cannot loop forever.
    settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = Trim(item.substr(0, eq));
    std::string_view value = Trim(item.substr(eq + 1));
    size_t pos = 0;
    int number = ReadNumber(value, pos);
    // Applies to keys the code does not know as well: "x=7" is ignored, but "x=abc" refuses the
    // tone.
    if (number < 0 || pos != value.size()) return std::nullopt;
    if (EqualNoCase(key, "d")) {
      default_length = LengthOfDenominator(number);
      if (default_length < 0) return std::nullopt;
    } else if (EqualNoCase(key, "o")) {
      if (number > 9) return std::nullopt;
      default_octave = number;
    } else if (EqualNoCase(key, "b")) {
      m.beats_per_minute = std::clamp(number, kMinBpm, kMaxBpm);
    }
  }
  std::string_view notes = text.substr(second + 1);
  while (!notes.empty()) {
    size_t comma = notes.find(',');
    std::string_view item = Trim(notes.substr(0, comma));
    notes = comma == std::string_view::npos ? std::string_view() : notes.substr(comma + 1);
    if (item.empty()) continue;
    size_t pos = 0;
    Note n;
    n.length = default_length;
    // Without leading digits this is -1 and the default length stays. A number of five or more
    // digits also gives -1, but leaves pos on a digit, which then fails as a note letter.
    int denominator = ReadNumber(item, pos);
    if (denominator >= 0) {
      n.length = LengthOfDenominator(denominator);
      if (n.length < 0) return std::nullopt;
    }
    if (pos >= item.size()) return std::nullopt;
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(item[pos++])));
    int semitone = -1;
    if (letter != 'p') {
      semitone = Semitone(letter);
      if (semitone < 0) return std::nullopt;
    }
    if (pos < item.size() && item[pos] == '#') {
      ++semitone;
      ++pos;
    }
    // The dot is accepted here and again after the octave, so "8a.5" and "8a5." give the same
    // note.
    if (pos < item.size() && item[pos] == '.') {
      n.dotted = true;
      ++pos;
    }
    int octave = default_octave;
    if (pos < item.size() && std::isdigit(static_cast<unsigned char>(item[pos]))) {
      octave = item[pos++] - '0';
    }
    if (pos < item.size() && item[pos] == '.') {
      n.dotted = true;
      ++pos;
    }
    if (pos != item.size()) return std::nullopt;
    // Octave 4 holds A at 69, so "a5" becomes 12 * 6 + 9 = 81. A sharp on b simply carries into
    // the next octave. For a pause the semitone is not used, so "p#" is still a rest.
    n.pitch = letter == 'p' ? -1 : ClampPitch(12 * (octave + 1) + semitone);
    if (m.notes.size() >= kMaxNotes) return std::nullopt;
    m.notes.push_back(n);
  }
  if (m.notes.empty()) return std::nullopt;
  return m;
}

// Finds the melody line, takes name and tempo from the lines before it, then walks the melody
// character by character. Octave marks change state for the notes that follow; light, vibration,
// volume and repeat marks are skipped, so "(c3@2)" yields a single note.
std::optional<Melody> ParseImelody(std::string_view text) {
  // The line "BEGIN:IMELODY" does not match, because no colon follows the word there.
  size_t at = FindNoCase(text, "MELODY:");
  if (at == std::string_view::npos) return std::nullopt;
  Melody m;
  // Header lines before the melody.
  auto header_value = [&](std::string_view key) -> std::optional<std::string_view> {
    size_t from = 0;
    while (true) {
      size_t k = FindNoCase(text.substr(0, at), key, from);
      if (k == std::string_view::npos) return std::nullopt;
      // A key counts only at the start of a line, so "NAME:" inside another header's value is
      // passed over and the search goes on behind it.
      if (k == 0 || text[k - 1] == '\n' || text[k - 1] == '\r') {
        size_t start = k + key.size();
        size_t end = text.find_first_of("\r\n", start);
        // Keeps a header value from running into the melody when no line break separates them.
        if (end == std::string_view::npos || end > at) end = at;
        return Trim(text.substr(start, end - start));
      }
      from = k + 1;
    }
  };
  if (auto name = header_value("NAME:")) m.name = std::string(name->substr(0, 250));
  if (auto beat = header_value("BEAT:")) {
    size_t pos = 0;
    int bpm = ReadNumber(*beat, pos);
    // An unreadable or zero tempo is not an error here; the Melody keeps the tempo it was created
    // with.
    if (bpm > 0) m.beats_per_minute = std::clamp(bpm, kMinBpm, kMaxBpm);
  }
  // 7 is the length of "MELODY:".
  size_t start = at + 7;
  size_t end = text.find_first_of("\r\n", start);
  std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  int octave = 4;
  size_t pos = 0;
  auto starts = [&](std::string_view word) {
    return pos + word.size() <= line.size() && EqualNoCase(line.substr(pos, word.size()), word);
  };
  while (pos < line.size()) {
    char c = line[pos];
    if (c == ' ' || c == '\t' || c == '(' || c == ')') {
      ++pos;
      continue;
    }
    // The words must be tested before volume and notes: otherwise the v of "vibeon" would pass for
    // a volume mark and the b of "backon" for a note.
    if (starts("ledon") || starts("vibeon")) {
      pos += line[pos] == 'l' || line[pos] == 'L' ? 5 : 6;
      continue;
    }
    if (starts("ledoff") || starts("backon")) {
      pos += 6;
      continue;
    }
    if (starts("vibeoff") || starts("backoff")) {
      pos += 7;
      continue;
    }
    if (c == '@' || c == 'V' || c == 'v') {  // repeat count, volume
      ++pos;
      if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
        ++pos;
      } else {
        while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
      }
      continue;
    }
    if (c == '*') {
      ++pos;
      if (pos >= line.size() || !std::isdigit(static_cast<unsigned char>(line[pos]))) {
        return std::nullopt;
      }
      octave = line[pos++] - '0';
      continue;
    }
    int shift = 0;
    if (c == '#' || c == '&') {
      shift = c == '#' ? 1 : -1;
      if (++pos >= line.size()) return std::nullopt;
      c = line[pos];
    }
    Note n;
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (letter == 'r') {
      n.pitch = -1;
    } else {
      int semitone = Semitone(letter);
      if (semitone < 0 || letter == 'h') return std::nullopt;
      // iMelody octaves lie one above those of RTTTL for the same digit: "*4c" becomes 12 * 6 + 0
      // = 72, where RTTTL "c4" is 60. WriteImelody subtracts the same 2.
      n.pitch = ClampPitch(12 * (octave + 2) + semitone + shift);
    }
    ++pos;
    // The length digit is mandatory and already has the meaning of Note.length, so '2' is a
    // quarter and needs no table.
    if (pos >= line.size() || line[pos] < '0' || line[pos] > '5') return std::nullopt;
    n.length = line[pos++] - '0';
    if (pos < line.size() && (line[pos] == '.' || line[pos] == ':' || line[pos] == ';')) {
      // Melody knows just one kind of dot. A double dot ':' is reduced to a single one, and the
      // two-thirds mark ';' is consumed but leaves the plain length.
      n.dotted = line[pos] != ';';
      ++pos;
    }
    if (m.notes.size() >= kMaxNotes) return std::nullopt;
    m.notes.push_back(n);
  }
  if (m.notes.empty()) return std::nullopt;
  return m;
}

namespace {

// A note-on or note-off, with its time in ticks from the start of its track.
struct MidiEvent {
  uint64_t tick;
  size_t order;
  int channel;
  bool on;
  int key;
};

// Reads a MIDI variable-length number, seven bits to a byte, high bit set on all but the last: 81
// 48 gives 1 * 128 + 72 = 200. Fails at end or when the fourth byte still asks for another; pos
// has then already moved.
bool ReadVarLen(std::string_view b, size_t& pos, size_t end, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= end) return false;
    uint8_t byte = static_cast<uint8_t>(b[pos++]);
    value = (value << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Reads a big-endian number without a bounds check, so the caller must know that pos + bytes lies
// within b.
uint32_t Be(std::string_view b, size_t pos, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
  return v;
}

// The nearest note value to a length in quarter notes.
Note LengthOf(double quarters) {
  Note best;
  double best_error = 1e300;
  for (int length = 0; length <= 5; ++length) {
    for (int dotted = 0; dotted <= 1; ++dotted) {
      double value = 4.0 / (1 << length) * (dotted ? 1.5 : 1.0);
      // Compares by ratio, so being off by a given factor weighs the same for short and long
      // notes. For 0.9 quarters, a quarter has error 0.105 and a dotted eighth 0.182, so the
      // quarter wins. Anything longer than a dotted whole becomes a dotted whole. quarters must be
      // above zero.
      double error = std::fabs(std::log(value / quarters));
      if (error < best_error) {
        best_error = error;
        best.length = length;
        best.dotted = dotted;
      }
    }
  }
  return best;
}

}  // namespace

// Works in two passes: first the note events of all tracks are collected and sorted by time, then
// the events of one channel are played through as a single voice. A damaged track ends early but
// keeps the events read so far, and parsing resumes at the next chunk.
std::optional<Melody> ParseMidi(std::string_view b) {
  if (b.size() < 14 || b.substr(0, 4) != "MThd") return std::nullopt;
  uint32_t header_length = Be(b, 4, 4);
  // The size check above guarantees at least 14 bytes, so b.size() - 8 cannot wrap around.
  if (header_length < 6 || header_length > b.size() - 8) return std::nullopt;
  uint32_t division = Be(b, 12, 2);
  if (division == 0 || (division & 0x8000)) return std::nullopt;  // no SMPTE time
  Melody m;
  m.name.clear();
  uint32_t tempo = 0;
  bool have_name = false;
  std::vector<MidiEvent> events;
  constexpr size_t kMaxEvents = 1 << 18;
  size_t pos = 8 + header_length;
  while (pos + 8 <= b.size()) {
    uint32_t length = Be(b, pos + 4, 4);
    bool track = b.substr(pos, 4) == "MTrk";
    pos += 8;
    // A chunk that claims more than the file holds is cut at the end of the file. Comparing with
    // the remaining size avoids overflow in pos + length.
    size_t end = length > b.size() - pos ? b.size() : pos + length;
    if (!track) {
      pos = end;
      continue;
    }
    uint64_t tick = 0;
    uint8_t status = 0;
    while (pos < end) {
      uint32_t delta = 0;
      if (!ReadVarLen(b, pos, end, delta) || pos >= end) break;
      tick += delta;
      uint8_t byte = static_cast<uint8_t>(b[pos]);
      // A byte below 0x80 is already data: the previous status still applies (running status) and
      // pos must stay on it.
      if (byte & 0x80) {
        status = byte;
        ++pos;
      } else if (status == 0 || status >= 0xF0) {
        break;  // data byte without a running status
      }
      if (status == 0xFF) {
        if (pos >= end) break;
        uint8_t type = static_cast<uint8_t>(b[pos++]);
        uint32_t size = 0;
        if (!ReadVarLen(b, pos, end, size) || size > end - pos) break;
        // The first non-zero tempo in file order counts for the whole melody, as Melody holds a
        // single tempo.
        if (type == 0x51 && size == 3 && tempo == 0) tempo = Be(b, pos, 3);
        if (type == 0x03 && !have_name) {
          m.name = std::string(b.substr(pos, std::min<uint32_t>(size, 250)));
          have_name = true;
        }
        pos += size;
        // Meta events and, below, system exclusive ones cancel running status, so a data byte
        // straight after one ends the track.
        status = 0;
        if (type == 0x2F) break;
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        uint32_t size = 0;
        if (!ReadVarLen(b, pos, end, size) || size > end - pos) break;
        pos += size;
        status = 0;
        continue;
      }
      if (status >= 0xF0) break;  // system messages do not occur in files
      uint8_t kind = status & 0xF0;
      int data_bytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
      if (end - pos < static_cast<size_t>(data_bytes)) break;
      uint8_t d1 = static_cast<uint8_t>(b[pos]) & 0x7F;
      uint8_t d2 = data_bytes == 2 ? static_cast<uint8_t>(b[pos + 1]) & 0x7F : 0;
      pos += data_bytes;
      if ((kind == 0x90 || kind == 0x80) && events.size() < kMaxEvents) {
        // A note-on with velocity 0 is a note-off by MIDI convention, and many files use it that
        // way.
        events.push_back({tick, events.size(), status & 0x0F, kind == 0x90 && d2 > 0, d1});
      }
    }
    pos = end;
  }
  // Stability matters: events on the same tick keep file order, so a note-off written before the
  // next note-on still ends its note first.
  std::stable_sort(events.begin(), events.end(),
                   [](const MidiEvent& a, const MidiEvent& c) { return a.tick < c.tick; });
  int channel = -1;
  // The channel of the earliest note-on supplies the melody; other channels are dropped.
  for (const MidiEvent& e : events) {
    if (e.on) {
      channel = e.channel;
      break;
    }
  }
  if (channel < 0) return std::nullopt;
  // MIDI's default of 500000 microseconds per quarter, which is 120 beats per minute.
  if (tempo == 0) tempo = 500000;
  m.beats_per_minute = std::clamp(static_cast<int>(60000000u / tempo), kMinBpm, kMaxBpm);
  int sounding = -1;
  uint64_t start = 0;
  uint64_t cursor = 0;
  bool started = false;
  auto emit = [&](int pitch, uint64_t ticks) {
    // Zero length is success without a note. When several notes of a chord start on one tick, each
    // replaces the one before, and just the last is heard.
    if (ticks == 0) return true;
    if (m.notes.size() >= kMaxNotes) return false;
    Note n = LengthOf(static_cast<double>(ticks) / division);
    n.pitch = pitch;
    m.notes.push_back(n);
    return true;
  };
  for (const MidiEvent& e : events) {
    if (e.channel != channel) continue;
    if (e.on) {
      // One voice only: a new note cuts off the one still sounding. Its later note-off then
      // matches no sounding key and is ignored, unless the new note has the same key.
      if (sounding >= 0) {
        if (!emit(sounding, e.tick - start)) return std::nullopt;
        // cursor marks the end of the last note. With 96 ticks per quarter, a note from 0 to 96
        // followed by one at 144 gives a quarter and a rest of 48 ticks, an eighth. Silence before
        // the first note is dropped through started.
        cursor = e.tick;
      } else if (started && e.tick > cursor) {
        if (!emit(-1, e.tick - cursor)) return std::nullopt;
      }
      sounding = e.key;
      start = e.tick;
      started = true;
    } else if (sounding == e.key) {
      if (!emit(sounding, e.tick - start)) return std::nullopt;
      cursor = e.tick;
      sounding = -1;
    }
  }
  if (sounding >= 0) {
    // A note left on to the end of the file sounds for a quarter.
    if (!emit(sounding, division)) return std::nullopt;
  }
  if (m.notes.empty()) return std::nullopt;
  return m;
}

std::string WriteImelody(const Melody& melody) {
  static const char* const kNames[12] = {"c", "#c", "d", "#d", "e", "f",
                                         "#f", "g", "#g", "a", "#a", "b"};
  std::string text = "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\n";
  if (!melody.name.empty()) {
    std::string name;
    for (char c : melody.name) {
      // Dropping control characters keeps a line break in the name from starting a new header
      // line.
      if (static_cast<unsigned char>(c) >= ' ') name += c;
    }
    text += "NAME:" + name + "\r\n";
  }
  text += "BEAT:" + std::to_string(melody.beats_per_minute) + "\r\nMELODY:";
  int octave = 4;
  for (const Note& n : melody.notes) {
    if (n.pitch < 0) {
      text += 'r';
    } else {
      // Reverses the parser's 12 * (octave + 2): pitch 72 gives 4. Pitches below 24 would give a
      // negative octave and are written in octave 0, keeping their note name.
      int note_octave = std::clamp(n.pitch / 12 - 2, 0, 8);
      if (note_octave != octave) {
        text += '*';
        text += static_cast<char>('0' + note_octave);
        octave = note_octave;
      }
      text += kNames[n.pitch % 12];
    }
    text += static_cast<char>('0' + n.length);
    if (n.dotted) text += '.';
  }
  text += "\r\nEND:IMELODY\r\n";
  return text;
}

namespace {

// Counterpart of ReadVarLen. The groups come out lowest first, so they are buffered and written in
// reverse: 200 becomes 81 48. Five bytes are enough for 32 bits.
void PutVarLen(std::string& out, uint32_t value) {
  char bytes[5];
  int count = 0;
  bytes[count++] = static_cast<char>(value & 0x7F);
  while (value >>= 7) bytes[count++] = static_cast<char>((value & 0x7F) | 0x80);
  while (count > 0) out += bytes[--count];
}

void PutBe(std::string& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

constexpr uint32_t kTicksPerQuarter = 96;

uint32_t TicksOf(const Note& n) {
  // 384 ticks make a whole note, so a quarter is 96 and a dotted quarter 144. The shortest, 12, is
  // still even, so the dot adds an exact half.
  uint32_t ticks = kTicksPerQuarter * 4 >> n.length;
  return n.dotted ? ticks + ticks / 2 : ticks;
}

}  // namespace

// Builds the track first, because its byte count has to stand in the chunk header before it. The
// result is a format 0 file with one track, all notes on the first channel.
std::string WriteMidi(const Melody& melody) {
  std::string track;
  if (!melody.name.empty()) {
    track += '\0';
    track += "\xFF\x03";
    // 127 is the largest length that fits a single variable-length byte.
    std::string name = melody.name.substr(0, 127);
    PutVarLen(track, static_cast<uint32_t>(name.size()));
    track += name;
  }
  track += '\0';
  track += "\xFF\x51\x03";
  // Microseconds per quarter: 120 beats give 500000. The parsers' lowest tempo, 25, gives 2400000,
  // which fits the three bytes. The max guards against division by zero.
  PutBe(track, 60000000u / static_cast<uint32_t>(std::max(melody.beats_per_minute, 1)), 3);
  uint32_t pending = 0;
  for (const Note& n : melody.notes) {
    if (n.pitch < 0) {
      // MIDI has no rest event. Rests add up here and become the delta time before the next
      // note-on.
      pending += TicksOf(n);
      continue;
    }
    PutVarLen(track, pending);
    track += '\x90';
    track += static_cast<char>(n.pitch);
    track += '\x64';
    PutVarLen(track, TicksOf(n));
    track += '\x80';
    track += static_cast<char>(n.pitch);
    track += '\x40';
    pending = 0;
  }
  // A rest at the end of the tone survives as the delay before the end-of-track event.
  PutVarLen(track, pending);
  track += "\xFF\x2F";
  // Appended as a char, since a zero byte inside the string literal would end it early.
  track += '\0';
  std::string file = "MThd";
  PutBe(file, 6, 4);
  PutBe(file, 0, 2);
  PutBe(file, 1, 2);
  PutBe(file, kTicksPerQuarter, 2);
  file += "MTrk";
  PutBe(file, static_cast<uint32_t>(track.size()), 4);
  file += track;
  return file;
}

namespace {

// Packs values bit by bit, highest bit first, because the fields of a Nokia tone do not end on
// byte boundaries.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // The next Put starts a new byte; unused bits of the current one stay 0. When the last byte is
  // already full, nothing is added.
  void Align() { used_ = 0; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  // Bits used in the last byte; 0 means the next bit opens a new one.
  int used_ = 0;
};

// Tempo steps of the Smart Messaging tempo instruction, beats per minute.
constexpr int kNokiaTempo[32] = {25,  28,  31,  35,  40,  45,  50,  56,  63,  70,  80,
                                 90,  100, 112, 125, 140, 160, 180, 200, 225, 250, 285,
                                 320, 355, 400, 450, 500, 565, 635, 715, 800, 900};

}  // namespace

// Writes the Smart Messaging binary form as upper-case hex, two digits to a byte. Instructions are
// gathered in a list first, because each pattern must state its count before its contents.
std::string WriteNokiaHex(const Melody& melody) {
  BitWriter w;
  w.Put(0x02, 8);  // two command parts
  w.Put(0x4A, 8);  // ring tone programming
  w.Put(0x3A, 8);  // sound
  w.Put(1, 3);     // basic song
  std::string title;
  for (char c : melody.name) {
    // The title length has a four-bit field, so 15 is the most it can state.
    if (title.size() == 15) break;
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= ' ' && u < 0x7F) title += c;
  }
  w.Put(static_cast<uint32_t>(title.size()), 4);
  for (char c : title) w.Put(static_cast<uint8_t>(c), 8);
  int tempo = 0;
  for (int i = 0; i < 32; ++i) {
    // Picks the nearest step; on a tie the slower one stays. A tempo of 120 is 8 from 112 and 5
    // from 125, so index 14 is sent.
    if (std::abs(kNokiaTempo[i] - melody.beats_per_minute) <
        std::abs(kNokiaTempo[tempo] - melody.beats_per_minute)) {
      tempo = i;
    }
  }
  // Instructions: the tempo, then per note a scale change when the octave changes and the note.
  struct Instruction {
    uint32_t bits;
    int count;
  };
  std::vector<Instruction> instructions;
  instructions.push_back({(4u << 5) | static_cast<uint32_t>(tempo), 8});
  // No octave has been sent yet, so the first sounding note is preceded by a scale instruction.
  int scale = -1;
  for (const Note& n : melody.notes) {
    uint32_t value = 0;
    if (n.pitch >= 0) {
      int pitch = n.pitch;
      while (pitch < 60) pitch += 12;
      while (pitch > 107) pitch -= 12;
      // The loops above moved the pitch by whole octaves into 60 to 107, so the scale is 0 to 3
      // and fits its two bits. Pitch 45, for example, becomes 69 in scale 0.
      int note_scale = (pitch - 60) / 12;
      if (note_scale != scale) {
        instructions.push_back({(2u << 2) | static_cast<uint32_t>(note_scale), 5});
        scale = note_scale;
      }
      // Notes count from 1 for c to 12 for b; 0 remains for a rest.
      value = static_cast<uint32_t>((pitch - 60) % 12 + 1);
    }
    // Twelve bits: three for the instruction, four for the note, three for the length, two for the
    // dot. Pitch 69 as a plain quarter is 512 + (10 << 5) + (2 << 2) = 840, or 0x348.
    instructions.push_back(
        {(1u << 9) | (value << 5) | (static_cast<uint32_t>(n.length) << 2) | (n.dotted ? 1u : 0u),
         12});
  }
  // At most 255 instructions to a pattern; a longer tone takes several patterns in turn.
  size_t patterns = (instructions.size() + 254) / 255;
  // The count has eight bits. The loop below stops at the same 255, so the stated number matches
  // the patterns written; 300 instructions give two, of 255 and 45.
  w.Put(static_cast<uint32_t>(std::min<size_t>(patterns, 255)), 8);
  for (size_t p = 0; p < patterns && p < 255; ++p) {
    size_t first = p * 255;
    size_t count = std::min<size_t>(255, instructions.size() - first);
    w.Put(0, 3);                 // pattern header
    w.Put(static_cast<uint32_t>(p % 4), 2);
    w.Put(0, 4);                 // no loop
    w.Put(static_cast<uint32_t>(count), 8);
    for (size_t i = first; i < first + count; ++i) w.Put(instructions[i].bits, instructions[i].count);
  }
  w.Align();
  w.Put(0, 8);  // command end
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t byte : w.bytes()) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// Goes by the extensions alone, without looking at the content for a format. An unknown extension,
// a tone its parser refuses and a conversion to the same format all give nullopt.
std::optional<std::string> Convert(std::string_view input_extension, std::string_view input,
                                   std::string_view output_extension) {
  std::optional<Melody> melody;
  if (EqualNoCase(input_extension, "rtl") || EqualNoCase(input_extension, "rtttl")) {
    melody = ParseRtttl(input);
  } else if (EqualNoCase(input_extension, "imy")) {
    melody = ParseImelody(input);
  } else if (EqualNoCase(input_extension, "mid") || EqualNoCase(input_extension, "midi")) {
    melody = ParseMidi(input);
  } else {
    return std::nullopt;
  }
  if (!melody) return std::nullopt;
  // Three letters are compared so that "mid" and "midi" count as the same format.
  bool same = EqualNoCase(input_extension.substr(0, 3), output_extension.substr(0, 3));
  if (same) return std::nullopt;
  if (EqualNoCase(output_extension, "imy")) return WriteImelody(*melody);
  if (EqualNoCase(output_extension, "mid") || EqualNoCase(output_extension, "midi")) {
    return WriteMidi(*melody);
  }
  if (EqualNoCase(output_extension, "nok")) return WriteNokiaHex(*melody);
  return std::nullopt;
}

}  // namespace parlenr
