// The SMS web view: a recipient routed to an SMS route ("/TYPE=SMS::<route>") gets the message
// as two pages in the MMS-to-SMS store under a login code, and a text SMS saying where to look
// and which code to enter. The delivery engine's sms_web_view branch.
#pragma once

#include "relay/deliver/delivery_engine.h"

void DeliverSmsWebView(DeliveryContext& ctx);
