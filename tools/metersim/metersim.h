// The meter simulator: frame builder and checker, the meter on a pseudo-terminal, the meter's
// message blocks and event records, and the named scenarios. Include this one header.
#pragma once

#include "metersim/dtg_rows.h"
#include "metersim/frame.h"
#include "metersim/messages.h"
#include "metersim/meter.h"
#include "metersim/records.h"
#include "metersim/scenario.h"
