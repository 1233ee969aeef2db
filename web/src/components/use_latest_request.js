import { useMemo, useRef } from 'preact/hooks';

// Requests of one kind, of which only the newest may be answered: `start()` begins
// one and hands back `isLatest()`, false once a newer request of the kind has begun,
// so an answer to a request that a newer one has replaced is dropped.
export function useLatestRequest() {
  const counter = useRef(0);
  return useMemo(
    () => ({
      start() {
        const mine = ++counter.current;
        return () => mine === counter.current;
      },
    }),
    [],
  );
}
