/*
 * ludra_pelk: WAL-logging of relations whose pages were written straight
 * into their files, behind the server's back.
 *
 * Nothing written that way reaches the write-ahead log by itself, so a
 * streaming standby, a WAL archive and a point-in-time restore would keep
 * the empty relation that CREATE TABLE left there. ludra_log_pelk_pages()
 * writes every page of such a relation (and of its TOAST relation) to the WAL
 * as a full-page image, the way the server logs an index or a table it built
 * without WAL, except that the blocks are read past the buffer pool: each one
 * is read from the file into a private buffer, its checksum verified, and 32
 * at a time logged as one record (log_newpages). The pages on disk keep the
 * LSN the loader gave them (0): nothing is dirtied, so the server does not
 * write every page back once more, and a chunk bigger than shared_buffers
 * does not push the buffer pool's pages out. Replaying the images makes the
 * standby's files byte-for-byte the primary's (but for the LSN field).
 *
 * ludra_log_pelk_pages_upto() logs the blocks a running load has finished
 * so far, so that the logging overlaps the load: the session remembers how
 * far it got for that one table, and ludra_log_pelk_pages() then logs only
 * the blocks after those (the loader writes each block once, in order, and
 * nothing else writes into the relation before it is taken into use).
 *
 * Under wal_level = minimal nothing reads the WAL but crash recovery, which
 * does not touch files that are already on disk: the loader's fsync makes
 * them durable, and the functions log nothing.
 */
#include "postgres.h"

#include "access/relation.h"
#include "access/xlog.h"
#include "access/xloginsert.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "storage/bufpage.h"
#include "storage/smgr.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/rel.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(ludra_log_pelk_pages);
PG_FUNCTION_INFO_V1(ludra_log_pelk_pages_upto);

/* Blocks per WAL record, as log_newpage_range() batches them. */
#define LOG_BATCH 32

/*
 * Logs blocks [start, nblocks) of the main fork of `rel` as full-page images.
 * Buffers of the relation that a read may have dirtied are written first, so
 * the file holds what the buffer pool holds; the caller's lock keeps writers
 * out. A block whose checksum or header does not verify ends the call with
 * ERROR, as reading it through the buffer pool would.
 */
static void
log_blocks(Relation rel, BlockNumber start, BlockNumber nblocks)
{
	PGAlignedBlock *buffers = palloc(sizeof(PGAlignedBlock) * LOG_BATCH);
	Page		pages[LOG_BATCH];
	BlockNumber blknos[LOG_BATCH];
	RelFileNode node = rel->rd_node;

	FlushRelationBuffers(rel);
	for (; start < nblocks; start += LOG_BATCH)
	{
		int			count = (int) Min(LOG_BATCH, nblocks - start);

		CHECK_FOR_INTERRUPTS();
		for (int i = 0; i < count; i++)
		{
			blknos[i] = start + i;
			pages[i] = buffers[i].data;
			smgrread(RelationGetSmgr(rel), MAIN_FORKNUM, blknos[i], pages[i]);
			if (!PageIsVerifiedExtended(pages[i], blknos[i], PIV_LOG_WARNING | PIV_REPORT_STAT))
				ereport(ERROR,
						(errcode(ERRCODE_DATA_CORRUPTED),
						 errmsg("invalid page in block %u of relation \"%s\"",
								blknos[i], RelationGetRelationName(rel))));
		}
		log_newpages(&node, MAIN_FORKNUM, count, blknos, pages, true);
	}
	pfree(buffers);
}

/*
 * How far ludra_log_pelk_pages_upto() logged one table in this session: the
 * first `table_blocks` blocks of its file and the first `toast_blocks` of its
 * TOAST relation's. It holds for those relation files only (a rewrite gives
 * the table new ones), and for one table at a time: logging another table
 * ahead, or taking it into account in ludra_log_pelk_pages(), forgets it.
 */
typedef struct LoggedAhead
{
	Oid			relid;			/* InvalidOid: nothing remembered */
	RelFileNode table_node;
	RelFileNode toast_node;
	BlockNumber table_blocks;
	BlockNumber toast_blocks;
} LoggedAhead;

static LoggedAhead logged_ahead = {InvalidOid};

/* Whether logged_ahead is about `rel` with these relation files. */
static bool
remembers(Relation rel, RelFileNode toast_node)
{
	return logged_ahead.relid == RelationGetRelid(rel) &&
		RelFileNodeEquals(logged_ahead.table_node, rel->rd_node) &&
		RelFileNodeEquals(logged_ahead.toast_node, toast_node);
}

/* The relation file of `toastid`, or an invalid one (all zero) without it. */
static RelFileNode
toast_node_of(Oid toastid, Relation *toast)
{
	RelFileNode none = {0};

	*toast = OidIsValid(toastid) ? relation_open(toastid, ShareLock) : NULL;
	return *toast ? (*toast)->rd_node : none;
}

/*
 * Opens `relid` for logging: a table the user owns. Returns NULL (and logs
 * nothing) for a temporary or unlogged one, which never reaches a standby.
 * ShareLock keeps writers (and VACUUM, which could truncate) out while the
 * pages are read; readers may go on. The lock is held to the end of the
 * transaction.
 */
static Relation
open_for_logging(Oid relid)
{
	Relation	rel = relation_open(relid, ShareLock);

	if (rel->rd_rel->relkind != RELKIND_RELATION)
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("\"%s\" is not a table", RelationGetRelationName(rel))));
	if (!pg_class_ownercheck(relid, GetUserId()))
		aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, RelationGetRelationName(rel));
	if (rel->rd_rel->relpersistence != RELPERSISTENCE_PERMANENT)
	{
		relation_close(rel, NoLock);
		return NULL;
	}
	return rel;
}

/*
 * Logs every block of the main fork of `relid` and of its TOAST relation
 * that ludra_log_pelk_pages_upto() has not logged; returns how many blocks
 * the two have. The caller must own the relation.
 */
static int64
log_relation(Oid relid)
{
	Relation	rel = open_for_logging(relid);
	Relation	toast;
	LoggedAhead ahead = logged_ahead;
	BlockNumber nblocks;
	BlockNumber toast_blocks = 0;

	if (rel == NULL)
		return 0;
	if (!remembers(rel, toast_node_of(rel->rd_rel->reltoastrelid, &toast)))
		ahead.table_blocks = ahead.toast_blocks = 0;
	/* Taken into account once: whatever happens next, it is forgotten. */
	if (logged_ahead.relid == relid)
		logged_ahead.relid = InvalidOid;

	nblocks = RelationGetNumberOfBlocks(rel);
	log_blocks(rel, Min(ahead.table_blocks, nblocks), nblocks);
	relation_close(rel, NoLock);
	if (toast)
	{
		toast_blocks = RelationGetNumberOfBlocks(toast);
		log_blocks(toast, Min(ahead.toast_blocks, toast_blocks), toast_blocks);
		relation_close(toast, NoLock);
	}
	return (int64) nblocks + toast_blocks;
}

/*
 * ludra_log_pelk_pages(VARIADIC relations regclass[]) RETURNS bigint
 *
 * WAL-logs every page of each relation and of its TOAST relation as a
 * full-page image when the WAL level is replica or logical; returns the
 * number of pages logged. Under wal_level = minimal it logs nothing, says so
 * in a NOTICE and returns 0.
 */
Datum
ludra_log_pelk_pages(PG_FUNCTION_ARGS)
{
	ArrayType  *relations = PG_GETARG_ARRAYTYPE_P(0);
	Datum	   *oids;
	bool	   *nulls;
	int			count;
	int64		logged = 0;

	deconstruct_array(relations, REGCLASSOID, sizeof(Oid), true, TYPALIGN_INT,
					  &oids, &nulls, &count);
	if (!XLogIsNeeded())
	{
		ereport(NOTICE,
				(errmsg("wal_level is minimal: the directly written pages are not WAL-logged"),
				 errdetail("The loader's fsync makes them durable; a standby or a WAL archive needs wal_level replica.")));
		PG_RETURN_INT64(0);
	}
	for (int i = 0; i < count; i++)
	{
		if (!nulls[i])
			logged += log_relation(DatumGetObjectId(oids[i]));
	}
	PG_RETURN_INT64(logged);
}

/* Checks that `blocks` (a function argument) names existing blocks of `rel`. */
static BlockNumber
blocks_within(Relation rel, int64 blocks)
{
	BlockNumber nblocks = RelationGetNumberOfBlocks(rel);

	if (blocks < 0 || blocks > (int64) nblocks)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("relation \"%s\" has %u blocks, not " INT64_FORMAT,
						RelationGetRelationName(rel), nblocks, blocks)));
	return (BlockNumber) blocks;
}

/*
 * Logs blocks [*logged, to) of `rel`, then moves *logged to `to`; returns how
 * many blocks that was.
 */
static int64
log_up_to(Relation rel, BlockNumber *logged, BlockNumber to)
{
	int64		count;

	if (to <= *logged)
		return 0;
	log_blocks(rel, *logged, to);
	count = to - *logged;
	*logged = to;
	return count;
}

/*
 * ludra_log_pelk_pages_upto(relation regclass, table_blocks bigint,
 *                           toast_blocks bigint) RETURNS bigint
 *
 * While a load is still writing the relation: WAL-logs its first
 * `table_blocks` blocks and the first `toast_blocks` blocks of its TOAST
 * relation (those the loader has finished), as far as this session has not
 * logged them already, and remembers how far it got; ludra_log_pelk_pages()
 * then logs only the rest. Returns the number of blocks logged by this call;
 * 0, quietly, under wal_level = minimal.
 */
Datum
ludra_log_pelk_pages_upto(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel;
	Relation	toast;
	RelFileNode toast_node;
	BlockNumber table_to;
	BlockNumber toast_to = 0;
	int64		logged;

	if (!XLogIsNeeded())
		PG_RETURN_INT64(0);
	rel = open_for_logging(relid);
	if (rel == NULL)
		PG_RETURN_INT64(0);
	toast_node = toast_node_of(rel->rd_rel->reltoastrelid, &toast);
	if (!remembers(rel, toast_node))
	{
		logged_ahead.relid = InvalidOid;
		logged_ahead.table_node = rel->rd_node;
		logged_ahead.toast_node = toast_node;
		logged_ahead.table_blocks = logged_ahead.toast_blocks = 0;
	}
	table_to = blocks_within(rel, PG_GETARG_INT64(1));
	if (toast)
		toast_to = blocks_within(toast, PG_GETARG_INT64(2));
	else if (PG_GETARG_INT64(2) != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("relation \"%s\" has no TOAST relation", RelationGetRelationName(rel))));

	/* Remembered only once logged: an error here leaves less remembered. */
	logged = log_up_to(rel, &logged_ahead.table_blocks, table_to);
	if (toast)
		logged += log_up_to(toast, &logged_ahead.toast_blocks, toast_to);
	logged_ahead.relid = relid;
	if (toast)
		relation_close(toast, NoLock);
	relation_close(rel, NoLock);
	PG_RETURN_INT64(logged);
}
