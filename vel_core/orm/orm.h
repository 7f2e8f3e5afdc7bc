#pragma once
// The record layer in one include.
#include "vel_core/orm/convert.h"
#include "vel_core/orm/field.h"
#include "vel_core/orm/meta.h"
#include "vel_core/orm/query.h"
#include "vel_core/orm/record.h"
#include "vel_core/orm/schema.h"
#include "vel_core/orm/signals.h"
#include "vel_core/orm/value.h"
