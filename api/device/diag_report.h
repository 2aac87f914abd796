// The diagnostic report: the library's location, version and date, and for each receiver of
// the driver its bus, firmware, identities, EEPROM record and how long opening and powering it
// took.
#pragma once

#include "device/vorlik_api.h"

class diag_report final : public IOLKDiagReport {
public:
    char* CreateReport() override;
    void FreeReport(char* text) override;
    ~diag_report() override = default;

    static diag_report instance;
};
