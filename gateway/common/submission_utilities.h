// Small routines the submission paths share: recipient normalisation and distribution lists,
// validity periods, form parameters in queue files, client address lists and the comparisons
// of the address-book pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/string_list.h"

// True when name can stand for one file or directory inside another: not empty, no "/", "\",
// "..", and no control bytes. Account and list names from outside are checked with it before
// they become part of a path.
bool IsSafeDirectoryName(std::string_view name);

// Without [PARLEN] AllowAlphaRecip: keeps a leading "+", splits off the text after the last ":"
// (copied into *suffix when given and still empty) and deletes every other non-digit. With it
// the number stays as it is.
void NormalisePhoneNumber(std::string& number, std::string* suffix);

// Splits text at ",", ";" and bytes up to blank; each item (at most 100 characters) that names
// DLists/[<account>/]<item>.TXT in the program-data directory is replaced by the lines of that
// file (each cut at its first blank), any other item is taken itself. Entries that are not IPv4
// addresses are normalised (the first port suffix into *port); empty entries are dropped. Names
// that would leave the list directory are never looked up. Blocks on the file reads.
void ExpandDistributionLists(std::string_view account, std::string_view text, StringList& list,
                             std::string* port);

// True for a number above 0 followed by d/D, h/H or m/M (after blanks); exactly that output is
// set, the others are 0. False with all three 0 otherwise.
bool ParseValidityPeriod(std::string_view text, int* days, int* hours, int* minutes);

// Appends "name=value" CR LF for every name whose request value (at most 8191 characters) is not
// empty; CR and LF of the value become the escapes "\r" and "\n", other control bytes are
// dropped, and the line is cut at 8703 characters. Returns the number of names.
size_t WriteFormParametersToFile(std::string& content, std::string_view request,
                                 const std::vector<std::string>& names);

// True when an entry of the comma-separated list equals word, without case (blanks after a
// comma skipped, other blanks belong to the entry).
bool IsInCommaList(std::string_view word, std::string_view list);

// Sort orders (<0, 0, >0) of the address-book pages: names without case; lines "number name"
// by their name parts (after the first blank, blanks, an optional "-" and blanks).
int CompareNamesNoCase(std::string_view a, std::string_view b);
int CompareByNamePart(std::string_view a, std::string_view b);
