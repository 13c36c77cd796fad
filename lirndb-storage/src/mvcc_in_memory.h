// Transactions in memory: the MVCC transaction manager with its
// serializability validation, and the multi-version memtables.
//
// This header gathers the parts:
//   ssi_bloom_filter.h  the key filters of serializability validation
//   mvcc_manager.h      the transaction table, validation and the clock
//   mvcc_memtable.h     the memtable template and its two key policies
//   memtable_kind.h     the storage's one memtable, of either policy
//
// Timestamps are values of one logical counter per manager, starting at 1.
// A version committed at ts is visible to snapshots strictly above ts.
//
// Lock order (outermost first): the Database's registries (in the C
// interface the collection registry, and a collection entry's build mutex,
// held while a fill reads through transactions); in multi-process mode the
// writer slot's mutex (ConcurrentMvcc, held while a log's turn hooks run)
// and then the log follower's mutex (LogFollower, held while other
// processes' records are applied and their keys handed to the observer),
// under which the collection feed's mutex and then a collection's
// elsewhere-writes mutex are taken (collection_registry.cpp: nothing else
// is taken under either, and neither is held with the commit section); the
// manager's commit section; memtable index locks; memtable shards; the
// manager's table shards. No operation holds two shard locks of one map at
// once.
#pragma once

#include "lirndb-storage/src/memtable_kind.h"
#include "lirndb-storage/src/mvcc_manager.h"
#include "lirndb-storage/src/mvcc_memtable.h"
#include "lirndb-storage/src/ssi_bloom_filter.h"
