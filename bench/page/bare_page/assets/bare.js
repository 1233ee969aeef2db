// The least a page can do before its first answer: ask for the saved jobs.
window.webkit.messageHandlers.qob.postMessage(JSON.stringify({ kind: 'invoke', command: 'saved_jobs', args: {} }));
