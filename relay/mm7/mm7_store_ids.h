// The identities of one MM7 submission: the id number, the store id YYYYMMDD/HH/XXXXXXXX and
// the message id (store id, "@", HostName), with the store's date and hour folders made.
#pragma once

#include <cstdint>
#include <string>

struct Mm7StoreIdentity {
  uint32_t id_number = 0;
  std::string store_id;
  std::string message_id;
};

// A new identity: the id number from GetNextUniqueId, the store id as NewStoreId draws it (its
// folders <data>/YYYYMMDD/HH made); store and message id empty when none could be drawn. Any
// thread; blocks.
Mm7StoreIdentity NewMm7StoreIdentity();
