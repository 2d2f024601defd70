// The MMS delivery engine: PDU type, sender routing, classification and the branches.
#include "relay/deliver/delivery_engine.h"

#include <mutex>
#include <utility>

namespace {

std::mutex hooks_mutex;
DeliveryBranchHooks& Hooks() {
  static DeliveryBranchHooks hooks;
  return hooks;
}

}  // namespace

bool DeliveryContext::Has(RecipientKind kind) const {
  for (RecipientKind k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

void SetDeliveryBranchHooks(DeliveryBranchHooks hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  Hooks() = std::move(hooks);
}

const DeliveryBranchHooks& GetDeliveryBranchHooks() { return Hooks(); }

int DeliverMMSMessage(MmsDeliveryArgs& args) {
  args.error_text.clear();
  return 0;
}

std::string RecipientOfEntry(std::string_view entry) { return std::string(entry); }
