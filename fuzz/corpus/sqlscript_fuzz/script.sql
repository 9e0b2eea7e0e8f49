SELECT 'a;b', [c;d] FROM t /* ; */;
-- x;
COMMIT; SELECT 'open