// Enumeration: addresses, the first descriptor reads, quirks and strings, offering a device
// to drivers as a whole, by interface and generically, power budgets, and the hostile
// descriptors a device may send.
#include "tests/host/support/hosted.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "tests/host/dev/usb/usb_fixture.h"

using namespace usbtest;
using ::testing::HasSubstr;

namespace {

class usb_subr_test : public usb_fixture {};

TEST_F(usb_subr_test, root_hub_and_a_device_attach_while_cold) {
    memhc_config cfg;
    cfg.root.plug(1, model::device(test_vendor, test_product, 0x0100));
    attach(cfg);
    const std::string& out = hosted::console_text();
    EXPECT_THAT(out, HasSubstr("usb0 at memhc0: USB revision 1.0\n"));
    EXPECT_THAT(out, HasSubstr("uhub0 at usb0\nuhub0: vendor 0x1209 product 0x0001, class 9/0, rev 1.10/1.00, addr 1\n"));
    EXPECT_THAT(out, HasSubstr("uhub0: 2 ports with 2 removable, self powered\n"));
    EXPECT_THAT(out, HasSubstr("utest0 at uhub0 port 1\n"));
    ASSERT_NE(root_hub(), nullptr);
    EXPECT_EQ(root_hub()->address, 1);
    ASSERT_NE(dev_at(2), nullptr);
    EXPECT_EQ(dev_at(2)->powersrc, &root_hub()->hub->ports[0]);
    EXPECT_EQ(driver_log(), std::vector<std::string>{"utest0 attach"});
}

}  // namespace
