// The transport conformance suite on the SuperSpeed manager and the emulated device.
#include "tests/support/TransportConformance.h"
#include "tests/transports/superspeed/CyusbBed.h"

namespace QelTest {

INSTANTIATE_TYPED_TEST_SUITE_P(Cyusb, TransportConformance, CyusbBed);

}  // namespace QelTest
