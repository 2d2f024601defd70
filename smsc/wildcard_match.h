// The routing pattern match lives with the inbound routing rules.
#pragma once

#include "inbound/wildcard_match.h"
