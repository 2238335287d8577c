/* Gathers the link-time tables of the host build in name order. */
SECTIONS
{
	.tbl : { KEEP(*(SORT_BY_NAME(.tbl.*))) }
}
INSERT AFTER .rodata;
