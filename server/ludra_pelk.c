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
 * Under wal_level = minimal nothing reads the WAL but crash recovery, which
 * does not touch files that are already on disk: the loader's fsync makes
 * them durable, and the function logs nothing.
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

/* Blocks per WAL record, as log_newpage_range() batches them. */
#define LOG_BATCH 32

/*
 * Logs blocks [0, nblocks) of the main fork of `rel` as full-page images.
 * Buffers of the relation that a read may have dirtied are written first, so
 * the file holds what the buffer pool holds; the caller's lock keeps writers
 * out. A block whose checksum or header does not verify ends the call with
 * ERROR, as reading it through the buffer pool would.
 */
static void
log_blocks(Relation rel, BlockNumber nblocks)
{
	PGAlignedBlock *buffers = palloc(sizeof(PGAlignedBlock) * LOG_BATCH);
	Page		pages[LOG_BATCH];
	BlockNumber blknos[LOG_BATCH];
	RelFileNode node = rel->rd_node;

	FlushRelationBuffers(rel);
	for (BlockNumber start = 0; start < nblocks; start += LOG_BATCH)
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
 * Logs every block of the main fork of `relid` and of its TOAST relation;
 * returns how many there were. The caller must own the relation. ShareLock
 * keeps writers (and VACUUM, which could truncate) out while the pages are
 * read; readers may go on. The locks are held to the end of the transaction.
 */
static int64
log_relation(Oid relid)
{
	Relation	rel = relation_open(relid, ShareLock);
	BlockNumber nblocks;
	Oid			toastid;

	if (rel->rd_rel->relkind != RELKIND_RELATION)
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("\"%s\" is not a table", RelationGetRelationName(rel))));
	if (!pg_class_ownercheck(relid, GetUserId()))
		aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, RelationGetRelationName(rel));

	/* Temporary and unlogged relations never reach a standby. */
	if (rel->rd_rel->relpersistence != RELPERSISTENCE_PERMANENT)
	{
		relation_close(rel, NoLock);
		return 0;
	}
	toastid = rel->rd_rel->reltoastrelid;
	nblocks = RelationGetNumberOfBlocks(rel);
	log_blocks(rel, nblocks);
	relation_close(rel, NoLock);

	if (OidIsValid(toastid))
	{
		Relation	toast = relation_open(toastid, ShareLock);
		BlockNumber toast_blocks = RelationGetNumberOfBlocks(toast);

		log_blocks(toast, toast_blocks);
		relation_close(toast, NoLock);
		nblocks += toast_blocks;
	}
	return nblocks;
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
