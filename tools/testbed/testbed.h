// Stand-in network services on loopback: the HTTP(S) service, the test certificate authority,
// the fleet app server and the DTG collection service. Include this one header.
#pragma once

#include "testbed/dtg_collection.h"
#include "testbed/fleet.h"
#include "testbed/service.h"
#include "testbed/test_ca.h"
