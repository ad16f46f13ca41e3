// Stand-in network services on loopback: the HTTP(S) service, the test certificate authority, the
// fleet app server, the authority, the drive-event API and the DTG collection service. Include
// this one header.
#pragma once

#include "testbed/authority.h"
#include "testbed/drive_events.h"
#include "testbed/dtg_collection.h"
#include "testbed/fleet.h"
#include "testbed/service.h"
#include "testbed/test_ca.h"
