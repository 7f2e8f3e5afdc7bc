#pragma once
// The database layer in one include: values, errors, dialects, connections,
// the alias registry and transactions.
#include "vel_core/db/connection.h"
#include "vel_core/db/dialect.h"
#include "vel_core/db/errors.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/db/value.h"
