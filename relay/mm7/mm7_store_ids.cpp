#include "relay/mm7/mm7_store_ids.h"

#include "queue/queue_file.h"
#include "relay/core/relay_handoffs.h"
#include "relay/deliver/store_id.h"

Mm7StoreIdentity NewMm7StoreIdentity() {
  Mm7StoreIdentity id;
  id.id_number = GetNextUniqueId();
  // Drawn as the phones' submissions draw theirs, so no store id follows from another.
  id.store_id = NewStoreId();
  if (!id.store_id.empty()) id.message_id = id.store_id + "@" + GetHostName();
  return id;
}
