// Stand-in network services on loopback: the HTTP(S) service, the test certificate authority and
// the fleet app server. Include this one header.
#pragma once

#include "testbed/fleet.h"
#include "testbed/service.h"
#include "testbed/test_ca.h"
