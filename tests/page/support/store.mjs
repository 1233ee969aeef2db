// Fixtures written straight into a data folder's database with the sqlite3 shell,
// for set-ups the suites do not test themselves: many stored jobs at once, without a
// paced collection of each.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { jobUrl } from './board_pages.mjs';

export const SQLITE = '/usr/bin/sqlite3';
export const hasSqlite = existsSync(SQLITE);

const literal = (value) => (value === null || value === undefined ? 'NULL' : `'${String(value).replaceAll("'", "''")}'`);

export function runSql(dataDir, sql) {
  return execFileSync(SQLITE, [join(dataDir, 'qob.sqlite3'), sql], { encoding: 'utf8' });
}

// Stores jobs as a collection would ({externalId, title, company, location,
// employmentType, salary, description}); answers their ids in the order given.
export function insertJobs(dataDir, jobs) {
  const now = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
  const rows = jobs.map(
    (job) =>
      `('seek',${literal(job.externalId)},${literal(jobUrl(job.externalId))},${literal(job.title)},${literal(job.company)},` +
      `${literal(job.location)},${literal(job.employmentType)},${literal(job.salary)},NULL,NULL,${literal(job.description)},${now},${now})`,
  );
  const ids = runSql(
    dataDir,
    'INSERT INTO collected_jobs(source,source_external_id,canonical_url,title,company,location,employment_type,salary,' +
      `posted_at,short_description,description,created_at,updated_at) VALUES ${rows.join(',')} RETURNING id;`,
  );
  return ids.trim().split('\n').map(Number);
}
