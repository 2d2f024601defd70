// Which pages the sheet holds, in their order, and where it opens. A page kind that is not built
// yet has no factory in the slot table and is left out of the sheet.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"

namespace control {

using PageFactory = std::unique_ptr<SheetPage> (*)(const ProgramSetup& setup);

// One row of the page list: its slot, when it is present, and the routine that makes it.
struct PageSlotEntry {
  PageSlot slot;
  bool (*present)(const ProgramSetup& setup);
  PageFactory factory;  // null: not built in this release
};

// The page list in sheet order.
const std::vector<PageSlotEntry>& PageSlotTable();

// The slot the sheet should open on: the SMSC page when [PARLEN] Modem1 is empty, else the
// Service page (status or service form).
PageSlot StartSlot(const ProgramSetup& setup, const std::string& modem1);

// Adds every present page with a factory, in order, and returns the index of the page to open
// on: that of StartSlot, or the first page when that one is not in the sheet.
size_t AddSheetPages(PropertySheet& sheet, const ProgramSetup& setup, const std::string& modem1);

}  // namespace control
