#include <gtest/gtest.h>

#include "services/upnp/xml.h"

TEST(UpnpXml, EscapesMarkup) { EXPECT_EQ(string("&lt;a&gt;&amp; b"), upnp::escapeXml("<a>&\r\nb")); }
