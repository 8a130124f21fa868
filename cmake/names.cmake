# The names of the utility, written once. The build generates from these the C++ header
# (device/names.h in the build tree), the udev rule, the desktop entry, the metainfo, the
# Windows resources and installer's version, the manual page's header, and the values the test
# scripts are given; nothing reads them out of sources.

set(QL502_VERSION 1.0.0)
# The day of this version, for the manual page and the metainfo's release.
set(QL502_RELEASE_DATE 2026-12-22)

# The USB manufacturer strings of the two accepted makers, compared exactly.
set(QL502_VENDOR_NAMES usb-switch.example.com hid-relay.example.org)
# The family: its name for people, and the code a module answers when asked for its family.
set(QL502_FAMILY QL502)
set(QL502_FAMILY_CODE 0x2C)
# The product page that "Инфо" opens.
set(QL502_PRODUCT_URL "https://shop.example.com/search/?search=QL502")

# The one ID of the application: the metainfo, the desktop entry, the icons and the Qt window
# (its desktop file name) carry it.
set(QL502_APP_ID com.example.ql502_example)
# Where the project lives: its issues and the README's pictures (stand-in host).
set(QL502_PROJECT_URL https://git.example.com/ql502/QL502_Example)
# The system group of ql502-mqtt's service: the udev rule gives it the modules' nodes (beside
# the seat user's uaccess), the package's postinst makes it, the unit names it.
set(QL502_SERVICE_GROUP ql502)
