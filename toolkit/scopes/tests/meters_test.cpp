#include "scope_fixture.h"
