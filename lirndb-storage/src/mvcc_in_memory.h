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
// Lock order, outermost first: a thread that holds one of these takes only
// those further down the list.
//  1. OpenFiles::mu (process_coordination.cpp), held across a whole
//     ConcurrentMvcc::open, taken with none of the others held; nothing
//     below is taken under it.
//  2. The Database's registries: in the C interface the collection
//     registry, and a collection entry's build mutex, held while a fill
//     reads through transactions.
//  3. The log mutex (TxnWal), held while a buffered write enters the
//     writer gate.
//  4. In multi-process mode the writer slot's mutex (ConcurrentMvcc), held
//     while a log's repair and turn hooks run.
//  5. The log follower's mutex (LogFollower), held while other processes'
//     records are applied and their keys handed to the observer.
//  6. Under it, the collection feed's mutex, then a collection's
//     elsewhere-writes mutex (collection_registry.cpp: nothing else is taken
//     under either, and neither is held with the commit section).
//  7. The manager's commit section.
//  8. Memtable index locks.
//  9. Memtable shards.
// 10. The manager's table shards.
// No operation holds two shard locks of one map at once.
#pragma once

#include "lirndb-storage/src/memtable_kind.h"
#include "lirndb-storage/src/mvcc_manager.h"
#include "lirndb-storage/src/mvcc_memtable.h"
#include "lirndb-storage/src/ssi_bloom_filter.h"
