// The process-wide settings record.
#include "runtime/settings_record.h"

GatewaySettings& Settings() {
  // Never destroyed, so threads and exit handlers that still log read a valid record.
  static GatewaySettings* settings = new GatewaySettings();
  return *settings;
}
